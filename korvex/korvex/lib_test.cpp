/*
 * Checks error_report's layout for one, two and three levels of context, for multi-line messages,
 * and for control bytes inside a quoted message.
 */
#include "korvex/lib.hpp"

#include <gtest/gtest.h>

namespace korvex::lib {
namespace {

using korvex_common::error::Error;

TEST(ErrorReport, OutermostMessageAlone) { EXPECT_EQ(error_report(Error("boom")), "Error: boom\n"); }

TEST(ErrorReport, OneCauseIsIndented) {
  EXPECT_EQ(error_report(Error("No such file").context("read test.yaml")),
            "Error: read test.yaml\n\nCaused by:\n    No such file\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedInnermostLast) {
  Error error = Error("inner").context("middle").context("outer");
  // The last context added is the headline; the causes below count from 0 outward to inward, so
  // "middle" is 0 and "inner" is 1.
  EXPECT_EQ(error_report(error), "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

TEST(ErrorReport, MultiLineCausesContinueIndented) {
  EXPECT_EQ(error_report(Error("line one\nline two").context("outer")),
            "Error: outer\n\nCaused by:\n    line one\n    line two\n");
  // Continuation lines of a numbered cause take seven spaces, four plus the width of "1: ", so "b"
  // sits under "a".
  EXPECT_EQ(error_report(Error("a\nb").context("c").context("outer")),
            "Error: outer\n\nCaused by:\n    0: c\n    1: a\n       b\n");
}

// Errors quote what tools printed (compose, git, an adapter's reply): shown, never obeyed.
TEST(ErrorReport, ControlCharactersOfQuotedOutputAreReplaced) {
  // ESC and BEL each become U+FFFD (EF BF BD); the printable rest of each sequence stays, and the
  // newline still splits the cause into indented lines.
  EXPECT_EQ(error_report(Error("no such service\x1b]0;owned\x07\nnext\x1b[2J").context("docker compose up failed")),
            "Error: docker compose up failed\n\nCaused by:\n    no such service\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\n"
            "    next\xEF\xBF\xBD[2J\n");
}

}  // namespace
}  // namespace korvex::lib
