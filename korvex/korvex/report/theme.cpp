/*
 * Maps the seven accents to HTML class names and terminal start sequences, and chooses an accent
 * from a status word or a percentage. It also formats percentages and paints terminal text.
 * `painted` always adds colour, while `paint` adds it only when `colour_enabled` allows.
 * `colorize_cov_segment` colours just the value that follows a label.
 */
#include "korvex/report/theme.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "korvex_common/env.hpp"

namespace korvex::report::theme {

std::string_view accent_class(Accent accent) {
  switch (accent) {
    case Accent::Ok: return "ok";
    case Accent::Skip: return "skip";
    case Accent::Fail: return "fail";
    case Accent::Covered: return "covered";
    case Accent::Uncovered: return "uncovered";
    case Accent::Low: return "low";
    case Accent::Neutral: return "neutral";
  }
  // Reached only for a value outside the listed enumerators, which an enum class can still hold
  // through a cast.
  return "neutral";
}

std::string_view accent_start(Accent accent) {
  switch (accent) {
    case Accent::Ok: return "\x1b[32m";
    case Accent::Skip: return "\x1b[33m";
    case Accent::Fail: return "\x1b[31m";
    case Accent::Covered: return "\x1b[94m";
    case Accent::Uncovered: return "\x1b[33m";
    case Accent::Low: return "\x1b[33m";
    case Accent::Neutral: return "";
  }
  return "";
}

Accent status_accent(std::string_view status) {
  // Exact, case-sensitive matches only: "Skipped" and "passed" are neutral.
  if (status == "ok" || status == "OK") return Accent::Ok;
  if (status == "skipped") return Accent::Skip;
  if (status == "FAIL" || status == "fail") return Accent::Fail;
  return Accent::Neutral;
}

Accent pct_accent(double pct) {
  // Checked first because every comparison with NaN is false: `NaN < 50.0` would otherwise pick
  // Ok.
  if (std::isnan(pct)) return Accent::Neutral;
  return pct < 50.0 ? Accent::Low : Accent::Ok;
}

double percent_of(std::uint64_t hit, std::uint64_t found) {
  // NaN rather than 0, so that `percent_text` shows "-" and `pct_accent` gives neutral.
  if (found == 0) return std::nan("");
  return static_cast<double>(hit) / static_cast<double>(found) * 100.0;
}

std::string percent_text(double pct, int decimals) {
  if (!std::isfinite(pct)) return "-";
  // Any positive `decimals` gives one decimal place. For example, 2/3 at 0 decimals gives "67%".
  return decimals <= 0 ? fmt::format("{:.0f}%", pct) : fmt::format("{:.1f}%", pct);
}

bool colour_enabled() {
  // Only the variable's presence counts, so even an empty value turns colour off.
  if (korvex_common::env::var("NO_COLOR").has_value()) return false;
  // isatty returns 1 only when standard output is a terminal.
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string painted(std::string_view text, Accent accent) {
  // Neutral's start is empty, but the reset is still appended.
  std::string out(accent_start(accent));
  out += text;
  out += RESET;
  return out;
}

std::string paint(std::string_view text, Accent accent) {
  return colour_enabled() ? painted(text, accent) : std::string(text);
}

// For the label "lines: " in "lines: 75.0% funcs: 10%", only "75.0%" is wrapped in colour, and the
// rest of the line is kept byte for byte. The value is painted whether or not colour is enabled.
std::string colorize_cov_segment(std::string_view line, std::string_view label, double pct) {
  std::size_t at = line.find(label);
  if (at == std::string_view::npos) return std::string(line);
  std::size_t start = at + label.size();
  // The value ends at the next space or at the end of the line.
  std::size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  std::string_view value = line.substr(start, end - start);
  if (value == "-") return std::string(line);
  return std::string(line.substr(0, start)) + painted(value, pct_accent(pct)) + std::string(line.substr(end));
}

}  // namespace korvex::report::theme
