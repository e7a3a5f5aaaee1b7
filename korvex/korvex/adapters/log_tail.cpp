#include "korvex/adapters/log_tail.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::log_tail {
namespace {

namespace text = korvex_common::text;

// The first line of the advice a build tool prints after its error, which says nothing of the
// error itself: Maven's "To see the full stack trace ..." and Gradle's "* Try:".
bool starts_closing_advice(std::string_view line) {
  if (line.starts_with("[ERROR] ")) line.remove_prefix(8);
  return line.starts_with("To see the full stack trace of the errors") || line == "* Try:";
}

// A line with nothing to say: blank, or a level tag alone ("[ERROR]").
bool says_nothing(std::string_view line) {
  if (line.empty()) return true;
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  for (char c : line.substr(1, line.size() - 2)) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::string cut(std::string line) {
  if (text::char_count(line) <= MAX_LINE_CHARS) return line;
  line.resize(text::char_prefix_bytes(line, MAX_LINE_CHARS));
  return line + "\xE2\x80\xA6";  // …
}

std::vector<std::string> lines_of_log(const fs::path& log) {
  auto bytes = korvex_common::files::read_tail(log, TAIL_BYTES);
  if (!bytes) return {};
  std::vector<std::string> lines;
  bool advice = false;
  text::for_each_line(text::without_escape_sequences(*bytes), [&](std::string_view raw) {
    if (advice) return;
    const std::string clean = text::without_controls(raw);
    const std::string_view line = text::trim(clean);
    if (starts_closing_advice(line)) {
      advice = true;
      return;
    }
    if (!says_nothing(line)) lines.emplace_back(line);
  });
  // A log whose lines carry levels (Maven's) says its reason in its error lines.
  const auto is_error = [](const std::string& line) { return line.starts_with("[ERROR]") || line.starts_with("[FATAL]"); };
  if (std::ranges::any_of(lines, is_error)) std::erase_if(lines, [&](const std::string& line) { return !is_error(line); });
  if (lines.size() > MAX_LINES) lines.erase(lines.begin(), lines.end() - MAX_LINES);
  for (auto& line : lines) line = cut(std::move(line));
  return lines;
}

}  // namespace

std::vector<std::string> last_lines(const fs::path& output, std::string_view log_name) {
  for (const char* stream : {"stderr", "stdout"}) {
    auto lines = lines_of_log(output / fmt::format("{}.{}", log_name, stream));
    if (!lines.empty()) return lines;
  }
  return {};
}

std::string said(const fs::path& output, std::string_view log_name, std::string_view program) {
  const auto lines = last_lines(output, log_name);
  if (lines.empty()) return fmt::format("{} printed nothing", program);
  return fmt::format("{} said: {}", program, fmt::join(lines, " | "));
}

korvex_common::error::Error with_said(korvex_common::error::Error error, const fs::path& output,
                                      std::string_view log_name, std::string_view program) {
  error.chain.push_back(said(output, log_name, program));
  return error;
}

std::string failed_without_failed_test(const fs::path& output, std::string_view log_name, std::string_view program) {
  return fmt::format("{} failed with no failed test; {}", program, said(output, log_name, program));
}

}  // namespace korvex::adapters::log_tail
