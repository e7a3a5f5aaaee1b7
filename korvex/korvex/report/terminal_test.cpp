/*
 * Tests the terminal report's layout: visible-width measuring, cell padding and cutting with and
 * without colour, the status row and its byte-limited line, the two tables, and the whole printed
 * report. Most tests build on the snapshot helper, a passing run with two packages, and change
 * only the fields they exercise. Expected strings are written out in full, so the padding can be
 * counted from them. Two tests capture standard output to check the whole report, and the colour
 * tests compare exact escape sequences.
 */
#include "korvex/report/terminal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvex/report/snapshot.hpp"
#include "korvex/report/theme.hpp"
#include "korvex_common/text.hpp"
#include "test_support.hpp"

using namespace korvex::report;
using namespace korvex::report::terminal;
using korvex::coverage::CoverageSummary;
using theme::Accent;

namespace {

// Escape sequences typed out in full, so expected strings can be built from them and compared byte
// for byte.
const std::string RED = "\x1b[31m";
const std::string RESET = "\x1b[0m";

// Lays out a single cell, so a cell's padding or cut is the entire output with no separators.
std::string cell(std::string text, std::size_t width, bool right = false) { return format_row({{std::move(text), {width, right}}}); }

model::ReportSnapshot snapshot() {
  model::ReportSnapshot s;
  s.ok = true;
  // The run id and report path show up literally in the status row checks below.
  s.run_id = "20260101-120000-abcdef";
  s.html_path = "/runs/x/reports/index.html";
  s.packages_passed = 2;
  s.packages_total = 2;
  return s;
}

}  // namespace

TEST(Terminal, VisibleWidth) {
  EXPECT_EQ(visible_width(""), 0u);
  // Both é and … take two or more bytes but count one character each: "café" plus a space plus "…"
  // is 6.
  EXPECT_EQ(visible_width("caf\xC3\xA9 \xE2\x80\xA6"), 6u);
  EXPECT_EQ(visible_width(RED + "FAIL" + RESET), 4u);
  EXPECT_EQ(visible_width("ab\x1b[3"), 2u);  // a sequence without "m" runs to the end
}

TEST(Terminal, RowLayout) {
  EXPECT_EQ(cell("abc", 5), "abc  ");
  EXPECT_EQ(cell("abc", 5, true), "  abc");
  EXPECT_EQ(cell("abc", 3), "abc");
  EXPECT_EQ(cell("abcd", 3), "ab…");
  // Width 1 leaves no room for any character before the ellipsis.
  EXPECT_EQ(cell("abcd", 1), "…");
  EXPECT_EQ(cell("abcd", 0), "");
  EXPECT_EQ(cell("", 0), "");
  EXPECT_EQ(cell("", 2), "  ");
  // Cuts count characters, never bytes.
  EXPECT_EQ(cell("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9…");
  // The zero-width column still costs one separator, so four spaces sit between "a" and the
  // right-aligned "c".
  EXPECT_EQ(format_row({{"a", {2, false}}, {"b", {0, false}}, {"c", {2, true}}}), "a    c");
  EXPECT_EQ(format_row({}), "");

  // A coloured cell is padded by its visible width; cut, it keeps its escape sequences whole and
  // ends with the reset.
  const std::string red = RED + "FAIL" + RESET;
  EXPECT_EQ(cell(red, 6, true), "  " + red);
  EXPECT_EQ(cell(red, 4), red);
  // Two visible characters are kept with their leading colour sequence, then the ellipsis and a
  // reset.
  EXPECT_EQ(cell(red, 3), RED + "FA…" + RESET);
  EXPECT_EQ(cell(red, 1), "…");
  EXPECT_EQ(cell("ok " + red, 4), "ok …");  // colour that starts after the cut is dropped
}

TEST(Terminal, StatusRowAndLine) {
  model::ReportSnapshot s = snapshot();
  std::string row = format_status_row(s);
  // The status row is padded to exactly LINE_WIDTH when no cell overflows.
  EXPECT_EQ(visible_width(row), LINE_WIDTH);
  // Each cell is padded to its STATUS_COLS width: "korvex OK" to 12, the run id cell to 28, "pkg
  // 2/2" to 16. With no tests run the pass rate shows as "-".
  EXPECT_TRUE(row.starts_with("korvex OK    run:20260101-120000-abcdef   pkg 2/2          "
                              "tests run:0 skip:0 fail:0 ok:-     cov:-"))
      << row;
  EXPECT_NE(row.find(" report: /runs/x/reports/index.html"), std::string::npos);

  s.ok = false;
  s.packages_passed = 1;
  s.packages_failed = 1;
  s.tests_run = 3;
  s.tests_failed = 2;
  s.tests_skipped = 1;
  s.coverage_on = true;
  s.totals.total = CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0};
  s.totals.unit = CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 0, .functions_found = 0};
  s.changed_total = CoverageSummary{.lines_hit = 5, .lines_found = 8, .functions_hit = 0, .functions_found = 0};
  row = format_status_row(s);
  // One of two packages failed, so "fail:1" is added. 1 of 3 tests passed gives "33%". The empty
  // unit summary gives "0.0%", the missing integration summary gives "-", and 5/8 gives "62.5%".
  EXPECT_TRUE(row.starts_with("korvex FAIL  run:20260101-120000-abcdef   pkg 1/2 fail:1   "
                              "tests run:3 skip:1 fail:2 ok:33%   all:33.3% unit:0.0% it:- diff:62.5%"))
      << row;

  // The line is the row when it fits; cut by bytes, never inside a character.
  EXPECT_EQ(format_status_line(s, LINE_WIDTH), row);
  // Six two-byte characters make the row longer in bytes than LINE_WIDTH, although its visible
  // width grows only by the path's characters.
  s.html_path = "/runs/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/index.html";
  row = format_status_row(s);
  ASSERT_GT(row.size(), LINE_WIDTH);
  std::size_t start = row.find("\xC3\xA9");
  // Widths from start + 3 to start + 5 place the byte limit before, inside and after the first
  // two-byte character, checking that each result is a prefix, fits and stays valid UTF-8.
  for (std::size_t width = start + 3; width <= start + 5; ++width) {
    std::string line = format_status_line(s, width);
    EXPECT_LE(line.size(), width);
    EXPECT_TRUE(line.ends_with("...")) << width;
    EXPECT_EQ(line.substr(0, line.size() - 3), row.substr(0, line.size() - 3));
    EXPECT_TRUE(korvex_common::text::is_utf8(line)) << width;
  }
  EXPECT_EQ(format_status_line(s, start + 4), row.substr(0, start) + "...");  // moved back one byte
  // start + 5 leaves room for start + 2 bytes, which ends exactly after the first character, so
  // nothing is moved back.
  EXPECT_EQ(format_status_line(s, start + 5), row.substr(0, start + 2) + "...");
  // At 3 bytes or less only dots remain: three, one or none.
  EXPECT_EQ(format_status_line(s, 3), "...");
  EXPECT_EQ(format_status_line(s, 1), ".");
  EXPECT_EQ(format_status_line(s, 0), "");
}

// Under --quiet or in CI the status line is the one pointer to the report: no figure of it is cut
// and the report path shows whole, however long the line gets; the tables keep their widths.
TEST(Terminal, StatusLineKeepsEveryFigureAndTheWholeReportPath) {
  korvex_test::ScopedEnv no_color("NO_COLOR", std::nullopt);
  model::ReportSnapshot s = snapshot();
  // A path of well over 120 characters guarantees that the report cell overflows its 47 columns.
  const std::string path = "/tmp/" + std::string(120, 'd') + "/target/korvex/runs/20260101-120000-abcdef/reports/index.html";
  s.html_path = path;
  s.ok = false;
  s.packages_passed = 118;
  s.packages_total = 130;
  s.packages_failed = 12;
  // 123456 run and 1234 failed leave 122222 passed, which is about 0.990, so the pass rate shows
  // as "99%".
  s.tests_run = 123456;
  s.tests_skipped = 7890;
  s.tests_failed = 1234;
  s.coverage_on = true;
  s.totals.total = CoverageSummary{.lines_hit = 10, .lines_found = 10, .functions_hit = 0, .functions_found = 0};
  s.totals.unit = CoverageSummary{.lines_hit = 10, .lines_found = 10, .functions_hit = 0, .functions_found = 0};
  s.totals.integration = CoverageSummary{.lines_hit = 10, .lines_found = 10, .functions_hit = 0, .functions_found = 0};
  s.changed_total = CoverageSummary{.lines_hit = 10, .lines_found = 10, .functions_hit = 0, .functions_found = 0};
  testing::internal::CaptureStdout();
  // Colour is refused by the caller, so the captured text is plain and the parts can be searched
  // literally.
  print_aggregate_report(s, false);
  const std::vector<std::string> lines = korvex_test::lines_of(testing::internal::GetCapturedStdout());
  ASSERT_GT(lines.size(), 5u);
  // The report opens with an empty line, so the status row is the second line.
  const std::string& status = lines[1];
  for (const std::string part : {"korvex FAIL ", " run:20260101-120000-abcdef ", " pkg 118/130 fail:12 ",
                                 " tests run:123456 skip:7890 fail:1234 ok:99% ",
                                 " all:100.0% unit:100.0% it:100.0% diff:100.0% "}) {
    EXPECT_NE(status.find(part), std::string::npos) << part << "\n" << status;
  }
  EXPECT_TRUE(status.ends_with(" report: " + path)) << status;
  // The status row is never cut, so it contains no ellipsis.
  EXPECT_EQ(status.find("\xE2\x80\xA6"), std::string::npos) << status;
  // From the rule after "projects" up to the first empty line, every line is a rule, a header or a
  // row, and all of them keep exactly LINE_WIDTH.
  for (std::size_t i = 4; i < lines.size() && !lines[i].empty(); ++i) {
    EXPECT_EQ(visible_width(lines[i]), LINE_WIDTH) << lines[i];
  }
}

TEST(Terminal, PercentagesOfPairs) {
  EXPECT_EQ(pct_opt(std::nullopt), "-");
  // A zero total shows "0.0%" even when the covered count is larger.
  EXPECT_EQ(pct_opt(std::pair<std::uint64_t, std::uint64_t>{3, 0}), "0.0%");
  EXPECT_EQ(pct_opt(std::pair<std::uint64_t, std::uint64_t>{1, 3}), "33.3%");
}

TEST(Terminal, TableRows) {
  korvex_test::ScopedEnv no_color("NO_COLOR", std::nullopt);
  const model::ProjectReport report{.changed_unit =
      CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 1, .functions_found = 2},
                                     .changed_integration =
                                         CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 0, .functions_found = 0},
                                     .changed_total = CoverageSummary{},
                                     .project = "billing",
                                     .package = "invoices-service-api",
                                     .changed_files = {},
                                     .passed = false};
  std::string line = format_project_row(report, Colour::Plain);
  EXPECT_EQ(visible_width(line), LINE_WIDTH);
  // "invoices-service-api" has 20 characters, so in a 14-wide column it keeps 13 and ends with
  // "…".
  EXPECT_TRUE(line.starts_with("billing    invoices-serv… ")) << line;
  EXPECT_NE(line.find(" 3/4·3c·1u·75.0% "), std::string::npos) << line;
  // The unit function cell shows 1 of 2 functions as 50.0%.
  EXPECT_NE(line.find(" 1/2·50.0% "), std::string::npos) << line;
  // The plain status "FAIL" is padded to the 11-wide status column.
  EXPECT_TRUE(line.ends_with(" FAIL       ")) << line;
  // Without a terminal the coloured form is the plain one.
  EXPECT_EQ(format_project_row(report, Colour::Painted), line);
  EXPECT_EQ(visible_width(format_projects_header()), LINE_WIDTH);
  EXPECT_EQ(visible_width(format_integration_header()), LINE_WIDTH);

  model::ReportSnapshot s = snapshot();
  std::string footer = format_projects_footer(s, Colour::Plain);
  // The footer fills the project and package columns with "ALL" and "(changed)", padded to 10 and
  // 14.
  EXPECT_TRUE(footer.starts_with("ALL        (changed)      ")) << footer;
  EXPECT_TRUE(footer.ends_with(" ALL        ")) << footer;

  // Texts from the data cannot move the cursor or colour the terminal.
  const model::IntegrationRow row{.project = "api",
                                  .suite = "http",
                                  .test = "evil\x1b[2J\rname",
                                  .full_name = "",
                                  .scope = "none",
                                  .target = "-",
                                  .status = "ok",
                                  .http = "200",
                                  .method = "",
                                  .url = "",
                                  .tags = {},
                                  .reason = std::nullopt,
                                  .elapsed_ms = 12};
  // The test name holds a screen-clearing escape and a carriage return; the row must contain
  // neither, and the expected text shows what each is replaced by.
  std::string printed = format_integration_row(row, Colour::Plain);
  EXPECT_EQ(printed.find('\x1b'), std::string::npos);
  EXPECT_EQ(printed.find('\r'), std::string::npos);
  EXPECT_NE(printed.find("evil\xEF\xBF\xBD[2J\xEF\xBF\xBDname"), std::string::npos);
  // The replacements count as visible characters, and the row still measures exactly LINE_WIDTH.
  EXPECT_EQ(visible_width(printed), LINE_WIDTH);
  // The three right-aligned 8-wide columns plus their separators give 7 spaces before "12", 7
  // before "ok" and 6 before "200".
  EXPECT_TRUE(printed.ends_with("       12       ok      200")) << printed;
}

TEST(Terminal, CoverageSegmentColours) {
  const std::string line = "x all:33.3% unit:- it:75.0% diff:abc";
  // 33.3 and 75.0 receive different start sequences. A value that is "-" and a key that is not in
  // the line leave the line unchanged.
  EXPECT_EQ(theme::colorize_cov_segment(line, "all:", 33.3), "x all:\x1b[33m33.3%\x1b[0m unit:- it:75.0% diff:abc");
  EXPECT_EQ(theme::colorize_cov_segment(line, " it:", 75.0), "x all:33.3% unit:- it:\x1b[32m75.0%\x1b[0m diff:abc");
  EXPECT_EQ(theme::colorize_cov_segment(line, " unit:", 0.0), line);
  EXPECT_EQ(theme::colorize_cov_segment(line, " missing:", 0.0), line);
  EXPECT_EQ(theme::colorize_cov_segment(line, " diff:", std::nan("")), "x all:33.3% unit:- it:75.0% diff:abc\x1b[0m");
}

TEST(Terminal, ReportWithoutCoverageOrTestRows) {
  model::ReportSnapshot s = snapshot();
  const model::ProjectReport report{.changed_unit = std::nullopt,
                                    .changed_integration = std::nullopt,
                                    .changed_total = CoverageSummary{},
                                    .project = "p",
                                    .package = "a",
                                    .changed_files = {},
                                    .passed = true};
  s.projects = {report};
  testing::internal::CaptureStdout();
  // Colour is allowed here, but the expected text is built from the plain forms, so in this test
  // the output is expected to be uncoloured.
  print_aggregate_report(s, true);
  const std::string out = testing::internal::GetCapturedStdout();

  // No footer without coverage, no "integration" section without rows.
  const std::string rule(LINE_WIDTH, '-');
  // format_status_line at LINE_WIDTH equals the whole status row because it fits. The report then
  // ends after the single project row and a final empty line.
  EXPECT_EQ(out, "\n" + format_status_line(s, LINE_WIDTH) + "\n\nprojects\n" + rule + "\n" + format_projects_header() +
                     "\n" + rule + "\n" + format_project_row(report, Colour::Plain) + "\n\n");
  EXPECT_NE(out.find(" cov:- "), std::string::npos);
  // With no tests run, the pass rate shows as "-".
  EXPECT_NE(out.find("tests run:0 skip:0 fail:0 ok:- "), std::string::npos);
}
