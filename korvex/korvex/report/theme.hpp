// The seven accents that both reports colour statuses and percentages with, the rules that choose
// them, the percentage texts, and the terminal painter. In HTML an accent is the CSS class of its
// name; on a terminal an ANSI start sequence, and every painted text ends with the reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::report::theme {

enum class Accent { Ok, Skip, Fail, Covered, Uncovered, Low, Neutral };

// The escape character followed by "[0m".
inline constexpr std::string_view RESET = "\x1b[0m";

// The HTML class: "ok", "skip", "fail", "covered", "uncovered", "low", "neutral".
std::string_view accent_class(Accent accent);
// The terminal start sequence: green, yellow, red, bright blue, yellow, yellow; none for neutral.
std::string_view accent_start(Accent accent);

// "ok" and "OK" give ok, "skipped" skip, "FAIL" and "fail" fail, any other text neutral.
Accent status_accent(std::string_view status);
// Neutral when the percentage is not a number, low below 50, ok from 50 up.
Accent pct_accent(double pct);

// Hit over found times 100; not a number when nothing was found.
double percent_of(std::uint64_t hit, std::uint64_t found);
// The percentage rounded to `decimals` (0 or 1; ties go to the even digit, as 62.5 gives "62%")
// followed by "%"; "-" when it is not a finite number, never "nan".
std::string percent_text(double pct, int decimals);

// Whether colour can be shown on standard output: NO_COLOR is unset (an empty value counts as set)
// and standard output is a terminal.
bool colour_enabled();
// The accent's start sequence, the text and the reset, whatever the output is.
std::string painted(std::string_view text, Accent accent);
// `painted` when colour can be shown, else the text unchanged.
std::string paint(std::string_view text, Accent accent);

// The value after the first `label` (up to the next space) painted in the accent of `pct`; the
// line unchanged when the label is missing or the value is "-".
std::string colorize_cov_segment(std::string_view line, std::string_view label, double pct);

}  // namespace korvex::report::theme
