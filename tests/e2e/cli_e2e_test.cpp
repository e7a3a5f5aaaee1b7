// The built programs' command line seen from outside: streams and exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using korvex_test::RunResult;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs the plain korvex executable; `args` is split by the shell.
RunResult korvex(const std::string& args) { return korvex_test::run_shell(quoted(korvex_test::korvex_exe()) + " " + args); }
// Runs the cargo form; callers add the leading "korvex" word themselves, or leave it out.
RunResult cargo_korvex(const std::string& args) {
  return korvex_test::run_shell(quoted(korvex_test::cargo_korvex_exe()) + " " + args);
}

using korvex_test::contains;

TEST(CliE2e, VersionOnStandardOutput) {
  // All four forms print the same version line, which, unlike the adapter JSON, ends in a newline.
  // cargo_korvex also accepts -V without the korvex word.
  for (const RunResult& run : {korvex("-V"), korvex("--version"), cargo_korvex("korvex -V"), cargo_korvex("-V")}) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "korvex 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CliE2e, HelpIsTheGoldenText) {
  const RunResult runs[] = {korvex("--help"), cargo_korvex("korvex -h"), korvex("help")};
  // golden_text gets the first run's output along with the golden file's name, and all three forms
  // must then equal the text it returns.
  const std::string help = korvex_test::golden_text("golden/help.txt", runs[0].out);
  for (const RunResult& run : runs) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, help);
  }
  RunResult update = korvex("update --help");
  EXPECT_EQ(update.status, 0);
  // The update subcommand has a golden help text of its own.
  EXPECT_EQ(update.out, korvex_test::golden_text("golden/update-help.txt", update.out));
}

TEST(CliE2e, UsageErrorsOnStandardErrorWithStatusTwo) {
  // Covers unknown flags, a stray second positional, a flag that update refuses, a wrongly
  // capitalised kind, a value given to a plain flag, an unknown execution, and bare "adapter"
  // without NAME. All must give status 2 with nothing on standard output.
  for (const RunResult& run : {korvex("--nocapture"), korvex("demo update"), korvex("update --strict"),
                               korvex("--kinds Unit"), korvex("--strict=1"), korvex("--execution other"),
                               cargo_korvex("korvex --nocapture"), korvex("adapter")}) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, "error: ")) << run.err;
  }
}

TEST(CliE2e, RunWithNothingToTestIsAnError) {
  // "Nothing ran" must never read as "everything passed".
  korvex_test::TempDir empty;
  for (const char* args : {"", "demo --quiet"}) {
    // The command runs from an empty directory with KORVEX_WORKSPACE_ROOT unset, so no inherited
    // value reaches korvex.
    RunResult run = korvex_test::run_shell("cd " + quoted(empty.path()) + " && env -u KORVEX_WORKSPACE_ROOT " +
                                           quoted(korvex_test::korvex_exe()) + " " + args);
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, so the message must be exactly this one line.
    EXPECT_EQ(run.err, "Error: no supported test packages found under " + empty.path().string() + "\n");
  }
}

TEST(CliE2e, CargoKorvexDropsOnlyTheFirstKorvexWord) {
  // As the second word, korvex is an ordinary argument: the second positional is refused.
  RunResult run = cargo_korvex("korvex korvex demo");
  EXPECT_EQ(run.status, 2);
  // The leftover korvex becomes the filter, so demo is a second positional and is refused.
  EXPECT_TRUE(contains(run.err, "unexpected argument 'demo'")) << run.err;
  // The plain program keeps its first word: korvex is the filter there.
  RunResult plain = korvex("korvex demo");
  EXPECT_EQ(plain.status, 2);
  // The plain program gets the same error for the same reason.
  EXPECT_TRUE(contains(plain.err, "unexpected argument 'demo'")) << plain.err;
}

}  // namespace
