/*
 * Builds the terminal report from a ReportSnapshot: a status row, a table of per-package
 * changed-file coverage and a table of integration test rows. Each table is a constexpr array of
 * Column, pairing a header and a Col with a function that renders one cell. header_row and
 * table_row call those functions and pass the cells to format_row, which pads or cuts each cell by
 * its visible width. The status row goes through status_cells instead, which pads but never cuts.
 * Table cells are painted as they are rendered, while the status row is built plain and painted
 * afterwards by searching its text.
 */
#include "korvex/report/terminal.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "korvex/report/coverage_cell.hpp"
#include "korvex/report/theme.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::terminal {

namespace text = korvex_common::text;
using coverage::CoverageSummary;
using coverage_cell::Layout;
using theme::Accent;

namespace {

using Row = std::vector<std::pair<std::string, Col>>;

// The status row's columns, whose widths add up to the line width. The packages cell is wide
// enough for "pkg 12/15 fail:3"; a longer figure or report path is never cut (see `status_cells`).
constexpr Col STATUS_COLS[] = {{12, false}, {28, false}, {16, false}, {34, false}, {58, false}, {47, false}};

// One column of a table: its header, its width and alignment, and its cell of a `Line`.
template <class Line>
struct Column {
  std::string_view header;
  Col col;
  // A plain function pointer, not std::function, so the captureless lambdas in the tables convert
  // to it and the arrays stay constexpr.
  std::string (*cell)(const Line& line, Colour colour);
};

// Overloads for both Col and Column let line_width sum either kind of array.
constexpr std::size_t width_of(const Col& col) { return col.width; }
template <class Line>
constexpr std::size_t width_of(const Column<Line>& column) {
  return column.col.width;
}

// The columns' widths and the one space between neighbours.
template <class C, std::size_t N>
constexpr std::size_t line_width(const C (&columns)[N]) {
  // Starts from N - 1 for the separating spaces. For STATUS_COLS that is 5 + 12 + 28 + 16 + 34 +
  // 58 + 47 = 200.
  std::size_t width = N - 1;
  for (const C& column : columns) width += width_of(column);
  return width;
}

// Every text that comes from the data passes through this before it is padded, so its width is
// measured after the replacement.
std::string clean(std::string_view data) { return text::without_controls(data); }

// A line of the projects table: a package's changed-file coverage or, in the footer, the run's.
struct CoverageLine {
  std::string_view project;
  std::string_view package;
  // These references bind to fields of the report or snapshot the caller passes, so a CoverageLine
  // must not outlive that call; both builders use it only inside table_row.
  const std::optional<CoverageSummary>& unit;
  const std::optional<CoverageSummary>& integration;
  const CoverageSummary& total;
  std::string status;  // painted already when the table is
  // The package's whole record, for a column that shows more of it; null in the footer.
  const model::ProjectReport* report = nullptr;
};

// Painted cells are left wholly to coverage_cell. The plain form shows "-" both for a missing
// summary and for one with no lines found, so an empty measurement does not read as 0%.
std::string lines_cell(const std::optional<CoverageSummary>& summary, Colour colour) {
  if (colour == Colour::Painted) return coverage_cell::format_lines_cell_colored(summary, Layout::Compact);
  if (!summary || summary->lines_found == 0) return "-";
  return coverage_cell::format_lines_summary(*summary, Layout::Compact);
}

std::string fn_cell(const std::optional<CoverageSummary>& summary, Colour colour) {
  return colour == Colour::Painted ? coverage_cell::format_fn_cell_colored(summary, Layout::Compact)
                                   : coverage_cell::format_fn_cell(summary, Layout::Compact);
}

// Widths sum to 193, plus 7 separators, giving 200. Coverage and function columns are
// right-aligned so their figures line up at the end.
constexpr Column<CoverageLine> PROJECT_COLUMNS[] = {
    {"project", {10, false}, [](const CoverageLine& l, Colour) { return clean(l.project); }},
    {"package", {14, false}, [](const CoverageLine& l, Colour) { return clean(l.package); }},
    {"unit", {38, true}, [](const CoverageLine& l, Colour c) { return lines_cell(l.unit, c); }},
    {"unit_fn", {22, true}, [](const CoverageLine& l, Colour c) { return fn_cell(l.unit, c); }},
    {"it", {38, true}, [](const CoverageLine& l, Colour c) { return lines_cell(l.integration, c); }},
    {"it_fn", {22, true}, [](const CoverageLine& l, Colour c) { return fn_cell(l.integration, c); }},
    {"merged", {38, true}, [](const CoverageLine& l, Colour c) { return lines_cell(l.total, c); }},
    {"status", {11, false}, [](const CoverageLine& l, Colour) { return l.status; }},
};

// Widths sum to 193, plus 7 separators, giving 200. The status cell is painted after cleaning, but
// its accent is chosen from the raw status text.
constexpr Column<model::IntegrationRow> INTEGRATION_COLUMNS[] = {
    {"project", {10, false}, [](const model::IntegrationRow& r, Colour) { return clean(r.project); }},
    {"suite", {12, false}, [](const model::IntegrationRow& r, Colour) { return clean(r.suite); }},
    {"test", {84, false}, [](const model::IntegrationRow& r, Colour) { return clean(r.test); }},
    {"scope", {29, false}, [](const model::IntegrationRow& r, Colour) { return clean(r.scope); }},
    {"target", {34, false}, [](const model::IntegrationRow& r, Colour) { return clean(r.target); }},
    {"ms", {8, true}, [](const model::IntegrationRow& r, Colour) { return std::to_string(r.elapsed_ms); }},
    {"status", {8, true},
     [](const model::IntegrationRow& r, Colour c) {
       std::string status = clean(r.status);
       return c == Colour::Painted ? theme::paint(status, theme::status_accent(r.status)) : status;
     }},
    {"http", {8, true}, [](const model::IntegrationRow& r, Colour) { return clean(r.http); }},
};

// A width change in any table fails to compile unless the columns still add up to LINE_WIDTH,
// which is also the length of the rules printed around the headers.
static_assert(line_width(STATUS_COLS) == LINE_WIDTH);
static_assert(line_width(PROJECT_COLUMNS) == LINE_WIDTH);
static_assert(line_width(INTEGRATION_COLUMNS) == LINE_WIDTH);

// Headers go through the same format_row as the rows, so each header is aligned like its column
// and right-aligned columns have right-aligned headers.
template <class Line, std::size_t N>
std::string header_row(const Column<Line> (&columns)[N]) {
  Row cells;
  for (const Column<Line>& column : columns) cells.emplace_back(column.header, column.col);
  return format_row(cells);
}

// Each column's cell function receives the colour, so one table definition serves both plain and
// painted output.
template <class Line, std::size_t N>
std::string table_row(const Column<Line> (&columns)[N], const Line& line, Colour colour) {
  Row cells;
  for (const Column<Line>& column : columns) cells.emplace_back(column.cell(line, colour), column.col);
  return format_row(cells);
}

// The length of the escape sequence at `i`: up to and including the next "m", or to the end.
std::size_t escape_length(std::string_view s, std::size_t i) {
  // The search starts after the escape character itself. For "ab\x1b[3" with i = 2 there is no
  // "m", so the length is 3 and the sequence runs to the end.
  std::size_t m = s.find('m', i + 1);
  return m == std::string_view::npos ? s.size() - i : m + 1 - i;
}

// The text cut to `keep` visible characters, escape sequences kept whole, and whether it kept one.
std::pair<std::string, bool> visible_prefix(std::string_view s, std::size_t keep) {
  std::string out;
  bool coloured = false;
  std::size_t seen = 0;
  // Visible characters are counted as whole UTF-8 characters through char_prefix_bytes, so a cut
  // never splits a multi-byte character.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      std::size_t len = escape_length(s, i);
      // Escape sequences met before `keep` characters have been taken are copied whole. Later ones
      // are skipped, so colour that starts after the cut is dropped; "ok " + red cut to 4 keeps
      // "ok " and loses the sequence.
      if (seen < keep) {
        out.append(s, i, len);
        coloured = true;
      }
      i += len;
      continue;
    }
    std::size_t len = text::char_prefix_bytes(s.substr(i), 1);
    // The stop is checked only on a visible character, so escape sequences directly after the last
    // kept character are still walked past rather than ending the loop.
    if (seen == keep) break;
    out.append(s, i, len);
    ++seen;
    i += len;
  }
  return {out, coloured};
}

// The status row's cells padded to their columns as a table's are, but never cut: the line is
// the only pointer to the report when the page is not opened, so a longer figure or path takes
// the room it needs and moves what follows.
std::string status_cells(const Row& cells) {
  std::string line;
  bool first = true;
  for (const auto& [cell, col] : cells) {
    if (!first) line += ' ';
    first = false;
    line += cell;
    // A cell wider than its column simply gets no padding, so every later cell shifts right by the
    // overflow.
    const std::size_t v = visible_width(cell);
    if (v < col.width) line.append(col.width - v, ' ');
  }
  return line;
}

// `cols` is indexed once per text, so the array must have at least as many entries as there are
// texts; the one caller passes six of each.
Row layout(std::initializer_list<std::string> texts, const Col* cols) {
  Row row;
  std::size_t i = 0;
  for (const std::string& t : texts) row.emplace_back(t, cols[i++]);
  return row;
}

// "{:.1f}%" of the summary's lines, 0.0% when none was found.
std::string lines_pct_or_zero(const CoverageSummary& s) {
  return theme::percent_text(s.lines_found == 0 ? 0.0 : theme::percent_of(s.lines_hit, s.lines_found), 1);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> lines_of(const std::optional<CoverageSummary>& s) {
  if (!s) return std::nullopt;
  return std::pair{s->lines_hit, s->lines_found};
}

}  // namespace

// Each character counts as one column, whatever its display width, and an escape sequence counts
// as none. "FAIL" wrapped in colour codes measures 4.
std::size_t visible_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escape_length(s, i);
      continue;
    }
    i += text::char_prefix_bytes(s.substr(i), 1);
    ++width;
  }
  return width;
}

std::string format_row(const std::vector<std::pair<std::string, Col>>& cells) {
  std::string line;
  bool first = true;
  for (const auto& [cell, col] : cells) {
    if (!first) line += ' ';
    first = false;
    // The separator is added before a zero-width column is skipped, so such a column still costs
    // one space. For cells "a"/2, "b"/0 and "c"/2 right-aligned this gives "a " + " " + " " + "
    // c", that is "a    c".
    const std::size_t w = col.width;
    const std::size_t v = visible_width(cell);
    if (w == 0) continue;
    if (v < w) {
      std::string pad(w - v, ' ');
      line += col.right ? pad + cell : cell + pad;
    } else if (v == w) {
      line += cell;
    } else {
      // The cut keeps w - 1 visible characters to leave room for the one-column ellipsis. Width 1
      // keeps nothing, so only "…" remains and no reset is needed.
      auto [kept, coloured] = visible_prefix(cell, w - 1);
      line += kept;
      line += "…";
      // The reset is added only when an escape sequence was kept, so a cut coloured cell cannot
      // carry its colour into the next cell. Red "FAIL" at width 3 becomes red "FA…" followed by
      // the reset.
      if (coloured) line += theme::RESET;
    }
  }
  return line;
}

std::string pct_opt(std::optional<std::pair<std::uint64_t, std::uint64_t>> covered_total) {
  if (!covered_total) return "-";
  auto [covered, total] = *covered_total;
  // A total of zero shows "0.0%" whatever `covered` is, so {3, 0} gives "0.0%" and no division by
  // zero occurs.
  return theme::percent_text(total == 0 ? 0.0 : theme::percent_of(covered, total), 1);
}

std::string format_status_row(const model::ReportSnapshot& s) {
  std::string packages = fmt::format("pkg {}/{}", s.packages_passed, s.packages_total);
  if (s.packages_failed != 0) packages += fmt::format(" fail:{}", s.packages_failed);
  // The counts are unsigned, so if more tests failed than ran the passed count is clamped to 0
  // rather than wrapping around. With 3 run and 2 failed, passed is 1 and the rate shows as "33%".
  const std::uint64_t passed_tests = s.tests_run >= s.tests_failed ? s.tests_run - s.tests_failed : 0;
  std::string pass_rate = theme::percent_text(theme::percent_of(passed_tests, s.tests_run), 0);
  std::string tests = fmt::format("tests run:{} skip:{} fail:{} ok:{}", s.tests_run, s.tests_skipped, s.tests_failed, pass_rate);
  std::string cov = "cov:-";
  if (s.coverage_on) {
    // "all" and "diff" come from summaries that are always present and show 0.0% when they found
    // no lines. "unit" and "it" are optional and show "-" when absent. Totals 1/3, unit 0/0, no
    // integration and changed 5/8 give "all:33.3% unit:0.0% it:- diff:62.5%".
    cov = fmt::format("all:{} unit:{} it:{} diff:{}", lines_pct_or_zero(s.totals.total), pct_opt(lines_of(s.totals.unit)),
                      pct_opt(lines_of(s.totals.integration)), lines_pct_or_zero(s.changed_total));
  }
  // The six texts are matched in order to the six STATUS_COLS entries. The run id and the report
  // path are cleaned because they come from the data.
  return status_cells(layout({s.ok ? "korvex OK" : "korvex FAIL", "run:" + clean(s.run_id), packages, tests, cov,
                              "report: " + clean(korvex_common::paths::report_text(s.html_path))},
                             STATUS_COLS));
}

std::string format_projects_header() { return header_row(PROJECT_COLUMNS); }

std::string format_project_row(const model::ProjectReport& r, Colour colour) {
  // Only the pass flag decides this text; with Colour::Painted it is painted before table_row,
  // which inserts it unchanged.
  std::string status(r.passed ? model::STATUS_OK : model::STATUS_FAIL);
  if (colour == Colour::Painted) status = theme::paint(status, theme::status_accent(status));
  return table_row(PROJECT_COLUMNS,
                   {.project = r.project,
                    .package = r.package,
                    .unit = r.changed_unit,
                    .integration = r.changed_integration,
                    .total = r.changed_total,
                    .status = std::move(status),
                    .report = &r},
                   colour);
}

std::string format_projects_footer(const model::ReportSnapshot& s, Colour colour) {
  // The footer's status cell shows "ALL" in the neutral accent, not a pass or fail status, and
  // `report` stays null.
  std::string status = colour == Colour::Painted ? theme::paint("ALL", Accent::Neutral) : "ALL";
  return table_row(PROJECT_COLUMNS,
                   {.project = "ALL",
                    .package = "(changed)",
                    .unit = s.changed_unit,
                    .integration = s.changed_integration,
                    .total = s.changed_total,
                    .status = std::move(status)},
                   colour);
}

std::string format_integration_header() { return header_row(INTEGRATION_COLUMNS); }

std::string format_integration_row(const model::IntegrationRow& r, Colour colour) {
  return table_row(INTEGRATION_COLUMNS, r, colour);
}

namespace {

// Every occurrence of a count such as "fail:3" painted, except those already painted in that
// accent and those that are the start of a larger number ("fail:31").
std::string paint_every(std::string_view line, std::string_view needle, Accent accent) {
  const std::string start(theme::accent_start(accent));
  std::string out;
  std::size_t from = 0;
  // The search resumes after each match, so overlapping occurrences are not found. Text between
  // matches is copied unchanged.
  for (std::size_t at; (at = line.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
    out.append(line, from, at - from);
    std::size_t after = at + needle.size();
    // A digit right after the needle means this is the start of a larger count: "fail:3" inside
    // "fail:31" is left alone.
    bool longer = after < line.size() && line[after] >= '0' && line[after] <= '9';
    // When the text just before the match already ends with this accent's start sequence, the
    // count was painted earlier, for instance the packages' "fail:12" before the tests' "fail:12".
    // Painting it again would nest sequences. An empty start sequence never counts as already
    // painted.
    bool done = !start.empty() && out.ends_with(start);
    out += longer || done ? std::string(needle) : theme::painted(needle, accent);
  }
  out.append(line, from);
  return out;
}

std::string paint_first(std::string_view line, std::string_view needle, Accent accent) {
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::string(line);
  // Only the first occurrence is painted, so "korvex OK" or "korvex FAIL" later in the line, for
  // example in the report path, is left as is.
  return std::string(line.substr(0, at)) + theme::painted(needle, accent) + std::string(line.substr(at + needle.size()));
}

double lines_pct_value(const CoverageSummary& s) {
  return s.lines_found == 0 ? 0.0 : theme::percent_of(s.lines_hit, s.lines_found);
}

// The status row with its parts painted, when colour can be shown (else unchanged): "korvex OK"
// green or "korvex FAIL" red; the packages' "fail:{n}"; "skip:{n}" and "fail:{n}" of the tests
// when not zero; and the coverage values after "all:", " unit:", " it:" and " diff:".
std::string colorize_status_line(std::string_view line, const model::ReportSnapshot& s) {
  // Painting repeats the colour check itself, so calling it when colour is off returns the line
  // unchanged.
  if (!theme::colour_enabled()) return std::string(line);
  std::string out = s.ok ? paint_first(line, "korvex OK", Accent::Ok) : paint_first(line, "korvex FAIL", Accent::Fail);
  if (s.packages_failed != 0) {
    const std::string head = fmt::format("pkg {}/{} ", s.packages_passed, s.packages_total);
    const std::string count = fmt::format("fail:{}", s.packages_failed);
    // The packages' count is first looked for right after its own "pkg passed/total " text, so the
    // tests' identical "fail:n" is not painted by mistake. Only when that text is not found does
    // every such count get painted.
    if (std::size_t at = out.find(head + count); at != std::string::npos) {
      out.replace(at, head.size() + count.size(), head + theme::painted(count, Accent::Fail));
    } else {
      out = paint_every(out, count, Accent::Fail);
    }
  }
  if (s.tests_skipped != 0) out = paint_every(out, fmt::format("skip:{}", s.tests_skipped), Accent::Skip);
  if (s.tests_failed != 0) out = paint_every(out, fmt::format("fail:{}", s.tests_failed), Accent::Fail);
  // Percentages are recomputed from the summaries rather than read back from the line. Unit and
  // integration are painted only when present, which leaves their "-" plain.
  if (s.coverage_on) {
    out = theme::colorize_cov_segment(out, "all:", lines_pct_value(s.totals.total));
    if (s.totals.unit) out = theme::colorize_cov_segment(out, " unit:", lines_pct_value(*s.totals.unit));
    if (s.totals.integration) out = theme::colorize_cov_segment(out, " it:", lines_pct_value(*s.totals.integration));
    out = theme::colorize_cov_segment(out, " diff:", lines_pct_value(s.changed_total));
  }
  return out;
}

}  // namespace

std::string format_status_line(const model::ReportSnapshot& snapshot, std::size_t width) {
  std::string row = format_status_row(snapshot);
  // The comparison is in bytes, not visible width. The row is built uncoloured here, so no escape
  // sequences count against the width.
  if (row.size() <= width) return row;
  if (width <= 3) return std::string(width, '.');
  // char_floor moves the cut back to the start of a character. With a two-byte character at byte s
  // and a width of s + 4, the floor of s + 1 is s, so the line becomes the first s bytes and
  // "...".
  return row.substr(0, text::char_floor(row, width - 3)) + "...";
}

}  // namespace korvex::report::terminal

namespace korvex::report {

std::string aggregate_report_text(const model::ReportSnapshot& snapshot, bool allow_colour) {
  using namespace terminal;
  // Colour needs both the caller's permission and theme::colour_enabled; otherwise every table
  // cell and the status row stay plain.
  const Colour colour = allow_colour && theme::colour_enabled() ? Colour::Painted : Colour::Plain;
  const std::string rule(LINE_WIDTH, '-');
  // The status row is padded while plain and painted afterwards, so the inserted escape sequences
  // cannot change its layout, and the painting finds its parts by their plain text.
  std::string status = format_status_row(snapshot);
  if (colour == Colour::Painted) status = colorize_status_line(status, snapshot);

  std::string out = "\n" + status + "\n\nprojects\n";
  out += rule + "\n" + format_projects_header() + "\n" + rule + "\n";
  for (const model::ProjectReport& report : snapshot.projects) out += format_project_row(report, colour) + "\n";
  // The footer and its rule appear only when coverage was measured; without it the table ends with
  // its last package row.
  if (snapshot.coverage_on) out += rule + "\n" + format_projects_footer(snapshot, colour) + "\n";
  // The integration section, its title included, is left out when there are no rows.
  if (!snapshot.integration.empty()) {
    out += "\nintegration\n" + rule + "\n" + format_integration_header() + "\n" + rule + "\n";
    for (const model::IntegrationRow& row : snapshot.integration) out += format_integration_row(row, colour) + "\n";
  }
  out += "\n";
  return out;
}

void print_aggregate_report(const model::ReportSnapshot& snapshot, bool allow_colour) {
  korvex_common::files::write_stream(stdout, aggregate_report_text(snapshot, allow_colour));
}

}  // namespace korvex::report
