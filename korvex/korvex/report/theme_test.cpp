/*
 * Checks which status words and percentages give which accent, and how percentages round and
 * print. It also checks that painting wraps text in the start sequence and reset. `paint` adds
 * nothing while NO_COLOR is set or standard output is not a terminal.
 */
#include "korvex/report/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.hpp"

using namespace korvex::report::theme;

TEST(Theme, StatusAccents) {
  EXPECT_EQ(status_accent("ok"), Accent::Ok);
  EXPECT_EQ(status_accent("OK"), Accent::Ok);
  EXPECT_EQ(status_accent("skipped"), Accent::Skip);
  EXPECT_EQ(status_accent("FAIL"), Accent::Fail);
  EXPECT_EQ(status_accent("fail"), Accent::Fail);
  EXPECT_EQ(status_accent("passed"), Accent::Neutral);
  // Matching is case-sensitive, and "Skipped" is not "skipped".
  EXPECT_EQ(status_accent("Skipped"), Accent::Neutral);
  EXPECT_EQ(status_accent(""), Accent::Neutral);
}

TEST(Theme, PercentageAccentsAndTexts) {
  EXPECT_EQ(pct_accent(50.0), Accent::Ok);
  EXPECT_EQ(pct_accent(49.9), Accent::Low);
  EXPECT_EQ(pct_accent(std::nan("")), Accent::Neutral);
  EXPECT_TRUE(std::isnan(percent_of(3, 0)));
  EXPECT_DOUBLE_EQ(percent_of(1, 4), 25.0);

  EXPECT_EQ(percent_text(percent_of(1, 3), 1), "33.3%");
  EXPECT_EQ(percent_text(percent_of(2, 3), 0), "67%");
  // Exact ties round to the even digit.
  EXPECT_EQ(percent_text(62.5, 0), "62%");
  EXPECT_EQ(percent_text(63.5, 0), "64%");
  EXPECT_EQ(percent_text(percent_of(5, 8), 1), "62.5%");
  // 0.25 is an exact tie at one decimal, and it rounds to the even digit, giving "0.2".
  EXPECT_EQ(percent_text(0.25, 1), "0.2%");
  EXPECT_EQ(percent_text(100.0, 1), "100.0%");
  EXPECT_EQ(percent_text(std::nan(""), 1), "-");
  EXPECT_EQ(percent_text(percent_of(0, 0), 0), "-");
  // Infinity is not finite, so it prints "-" like NaN.
  EXPECT_EQ(percent_text(INFINITY, 1), "-");
}

TEST(Theme, PaintingNeedsATerminalAndNoNoColor) {
  EXPECT_EQ(painted("ok", Accent::Ok), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(painted("75.0%", Accent::Covered), "\x1b[94m75.0%\x1b[0m");
  // Neutral has no start sequence but still ends with the reset.
  EXPECT_EQ(painted("passed", Accent::Neutral), "passed\x1b[0m");
  EXPECT_EQ(accent_class(Accent::Uncovered), "uncovered");
  {
    // Set to an empty value, which still counts as set.
    korvex_test::ScopedEnv no_color("NO_COLOR", "");
    EXPECT_FALSE(colour_enabled());
    EXPECT_EQ(paint("ok", Accent::Ok), "ok");
  }
  // The test's standard output is a pipe or a file, never a terminal.
  korvex_test::ScopedEnv no_color("NO_COLOR", std::nullopt);
  EXPECT_FALSE(colour_enabled());
  EXPECT_EQ(paint("FAIL", Accent::Fail), "FAIL");
}
