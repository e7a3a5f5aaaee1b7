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

// The line without a leading level tag ("[ERROR] ", "[FATAL] ").
std::string_view untagged(std::string_view line) {
  for (std::string_view tag : {"[ERROR]", "[FATAL]"}) {
    if (line.starts_with(tag)) return text::trim(line.substr(tag.size()));
  }
  return line;
}

// A frame of a stack trace ("at Module._resolveFilename (...)", "[ERROR] \tat java.base/...",
// "... 12 more"): where the error passed, not what it was.
bool is_frame(std::string_view line) {
  line = untagged(line);
  return line.starts_with("at ") || line.starts_with("at\t") || (line.starts_with("... ") && line.ends_with(" more"));
}

// A line that says what went wrong: an exception's or a tool's error message ("Error: Cannot find
// module ...", "java.lang.OutOfMemoryError: Java heap space", "error[E0425]: ..."), or any line of
// a log that marks its errors ("[ERROR] There was an error in the forked process").
bool carries_message(std::string_view line) {
  return line.find("Error:") != std::string_view::npos || line.starts_with("error:") || line.starts_with("error[") ||
         line.starts_with("[ERROR]") || line.starts_with("[FATAL]");
}

// At most MAX_LINES of the lines: the first ones that carry a message (up to half), then the last
// ones, in log order. Stack frames are left out while there is anything else.
std::vector<std::string> quoted(std::vector<std::string> lines) {
  if (!std::ranges::all_of(lines, is_frame)) std::erase_if(lines, [](const std::string& line) { return is_frame(line); });
  if (lines.size() <= MAX_LINES) return lines;
  std::vector<bool> chosen(lines.size(), false);
  std::size_t count = 0;
  for (std::size_t i = 0; i < lines.size() && count < MAX_LINES / 2; ++i) {
    if (carries_message(lines[i])) {
      chosen[i] = true;
      ++count;
    }
  }
  for (std::size_t i = lines.size(); i-- > 0 && count < MAX_LINES;) {
    if (!chosen[i]) {
      chosen[i] = true;
      ++count;
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (chosen[i]) out.push_back(std::move(lines[i]));
  }
  return out;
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
  lines = quoted(std::move(lines));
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
