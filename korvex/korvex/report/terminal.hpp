// The rows and columns of the terminal report: the status row, the packages table and the table of
// test rows, every table line exactly 200 columns wide and the status row at least that. Texts from the data have their control
// characters replaced, so a test name cannot rewrite the terminal; cells are padded or cut by
// their visible width, so coloured and plain tables line up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/report/model.hpp"
#include "korvex/report/snapshot.hpp"

namespace korvex::report::terminal {

// One column: its width in terminal columns and whether its cells are right-aligned.
struct Col {
  std::size_t width = 0;
  bool right = false;
};

// The width of every table line, and of the rule above and below a table header.
inline constexpr std::size_t LINE_WIDTH = 200;

// Characters, where an escape sequence (from the escape character up to and including the next
// "m", or to the end) counts nothing.
std::size_t visible_width(std::string_view text);

// The cells joined by one space. A cell shorter than its column is padded (before the text when
// right-aligned); a longer one keeps its first width - 1 visible characters and ends with "…"
// (never splitting a character or an escape sequence, and ending with the colour reset when it
// held colour); a column of width 0 is empty.
std::string format_row(const std::vector<std::pair<std::string, Col>>& cells);

// "korvex OK|FAIL", "run:{id}", "pkg {passed}/{total}[ fail:{failed}]",
// "tests run:{} skip:{} fail:{} ok:{pass rate}", "all:{} unit:{} it:{} diff:{}" or "cov:-", and
// "report: {html path}", uncoloured. Each cell is padded to its column but never cut, so the row
// is LINE_WIDTH wide or, with a longer figure or report path, wider.
std::string format_status_row(const model::ReportSnapshot& snapshot);

// The status row cut to `width` bytes: unchanged when it fits; otherwise, for a width above 3, its
// first width - 3 bytes (moved back to the start of a character) and "..."; for a width of 3 or
// less, the first `width` characters of "...".
std::string format_status_line(const model::ReportSnapshot& snapshot, std::size_t width);

// Whether a table row's status and percentages are painted (where theme::paint may colour).
enum class Colour { Plain, Painted };

std::string format_projects_header();
// A package's changed-file coverage (compact cells; "-" for nothing measured) and "ok" or "FAIL".
std::string format_project_row(const model::ProjectReport& report, Colour colour);
// "ALL", "(changed)" and the snapshot's summed changed-file coverage.
std::string format_projects_footer(const model::ReportSnapshot& snapshot, Colour colour);
std::string format_integration_header();
std::string format_integration_row(const model::IntegrationRow& row, Colour colour);

// "-" for no pair, "0.0%" for a total of 0, else covered / total as "{:.1f}%".
std::string pct_opt(std::optional<std::pair<std::uint64_t, std::uint64_t>> covered_total);

}  // namespace korvex::report::terminal

namespace korvex::report {

// The terminal report: an empty line, the whole status row, an empty line, "projects" with its
// table (and the footer when coverage was measured), the "integration" table when there are test
// rows, and an empty line. Colour is used only when `allow_colour` (the driver allows it when not
// quiet), NO_COLOR is unset and standard output is a terminal.
std::string aggregate_report_text(const model::ReportSnapshot& snapshot, bool allow_colour);

// Prints `aggregate_report_text` on standard output.
void print_aggregate_report(const model::ReportSnapshot& snapshot, bool allow_colour);

}  // namespace korvex::report
