/*
 * Checks each cell form against exact strings: the HTML cells and their classes, the spaced and
 * compact text cells, the dash for an absent summary or a zero found count, the clamped uncovered
 * count and escaping in `span_accent`. The last test holds `NO_COLOR` through a `ScopedEnv` and
 * expects each coloured cell to equal its plain one.
 */
#include "korvex/report/coverage_cell.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace korvex::report::coverage_cell;
using korvex::report::theme::Accent;

TEST(CoverageCell, HtmlCells) {
  CoverageSummary s{.lines_hit = 3, .lines_found = 4, .functions_hit = 1, .functions_found = 3};
  // 3 of 4 lines gives 4 - 3 = 1 uncovered and 75.0%, shown with the "ok" class.
  EXPECT_EQ(lines_cell_html(s),
            "<span class=\"sub\">3/4</span> · 3 cov · <span class=\"low\">1 unc</span> · <span class=\"ok\">75.0%</span>");
  // 1 of 3 functions is 33.3%, shown with the "low" class.
  EXPECT_EQ(fn_cell_html(s), "<span class=\"sub\">1/3</span> · <span class=\"low\">33.3%</span>");
  EXPECT_EQ(lines_cell_html(std::nullopt), "-");
  // Lines found of 0 gives the dash even though the function counts are present.
  EXPECT_EQ(lines_cell_html(CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 2, .functions_found = 2}), "-");
  // The function cell checks only its own found count and ignores the line counts.
  EXPECT_EQ(fn_cell_html(CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 0, .functions_found = 0}), "-");
  // More hits than lines found (a broken LCOV file) never gives a negative count.
  EXPECT_EQ(lines_cell_html(CoverageSummary{.lines_hit = 5, .lines_found = 4, .functions_hit = 0, .functions_found = 0}),
            "<span class=\"sub\">5/4</span> · 5 cov · <span class=\"low\">0 unc</span> · <span class=\"ok\">125.0%</span>");
  // All three of `<`, `>` and `&` are escaped inside the span.
  EXPECT_EQ(span_accent("<b>&", Accent::Fail), "<span class=\"fail\">&lt;b&gt;&amp;</span>");
}

TEST(CoverageCell, TextCells) {
  CoverageSummary s{.lines_hit = 1, .lines_found = 3, .functions_hit = 2, .functions_found = 2};
  // 1 of 3 lines leaves 3 - 1 = 2 uncovered and 1/3 = 33.3%.
  EXPECT_EQ(format_lines_summary(s, Layout::Spaced), "1/3 · 1 cov · 2 unc · 33.3%");
  EXPECT_EQ(format_lines_summary(s, Layout::Compact), "1/3·1c·2u·33.3%");
  // The lines summary has no dash case: the empty summary still formats, with 0.0% for 0/0.
  EXPECT_EQ(format_lines_summary(CoverageSummary{}, Layout::Compact), "0/0·0c·0u·0.0%");
  EXPECT_EQ(format_fn_cell(s, Layout::Spaced), "2/2 · 100.0%");
  EXPECT_EQ(format_fn_cell(s, Layout::Compact), "2/2·100.0%");
  EXPECT_EQ(format_fn_cell(std::nullopt, Layout::Compact), "-");
  // Functions found of 0 gives the dash whatever the line counts are.
  EXPECT_EQ(format_fn_cell(CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0},
                           Layout::Compact),
            "-");
  EXPECT_EQ(format_lines_cell_colored(std::nullopt, Layout::Compact), "-");
  // The coloured lines cell gives the dash for zero lines found, where `format_lines_summary`
  // alone would print the 0/0 text.
  EXPECT_EQ(format_lines_cell_colored(
                CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 1, .functions_found = 1}, Layout::Compact),
            "-");
  EXPECT_EQ(format_fn_cell_colored(std::nullopt, Layout::Compact), "-");
}

TEST(CoverageCell, ColouredCellsAreThePlainOnesWithoutATerminal) {
  korvex_test::ScopedEnv no_color("NO_COLOR", std::nullopt);
  CoverageSummary s{.lines_hit = 1, .lines_found = 3, .functions_hit = 2, .functions_found = 2};
  // The equality holds only if painting adds no escape codes in this environment.
  EXPECT_EQ(format_lines_cell_colored(s, Layout::Compact), format_lines_summary(s, Layout::Compact));
  EXPECT_EQ(format_fn_cell_colored(s, Layout::Spaced), format_fn_cell(s, Layout::Spaced));
}
