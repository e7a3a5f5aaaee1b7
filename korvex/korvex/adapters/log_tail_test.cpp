/*
 * Tests last_lines, said, with_said and failed_without_failed_test by writing logs named
 * "{log_name}.stderr" and "{log_name}.stdout" into a temporary output directory and reading them
 * back. The cases cover which stream is chosen, the removal of escape sequences, blanks and
 * closing advice, the MAX_LINES and MAX_LINE_CHARS bounds, keeping only the error lines of a log
 * with level tags, and choosing message lines first with stack frames dropped. The last test
 * checks where the toolchain's words land in an error's chain.
 */
#include "korvex/adapters/log_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace log_tail = korvex::adapters::log_tail;
using korvex_test::TempDir;
using korvex_test::write_file;
using Lines = std::vector<std::string>;

TEST(LogTail, StandardErrorFirstThenStandardOutput) {
  TempDir out;
  write_file(out / "tests.stdout", "Test project /b\n");
  // Standard error holds lines here, so standard output is not used.
  write_file(out / "tests.stderr", "No tests were found!!!\nErrors while running CTest\n");
  EXPECT_EQ(log_tail::last_lines(out.path(), "tests"), (Lines{"No tests were found!!!", "Errors while running CTest"}));
  EXPECT_EQ(log_tail::said(out.path(), "tests", "ctest"),
            "ctest said: No tests were found!!! | Errors while running CTest");

  // Standard error holding only blanks and colour resets counts as empty.
  write_file(out / "tests.stderr", "\x1b[0m\x1b[0m\n  \n");
  // Once escape sequences and blanks are removed, standard error yields no lines, so last_lines
  // falls back to standard output.
  EXPECT_EQ(log_tail::last_lines(out.path(), "tests"), Lines{"Test project /b"});

  // No configure log exists, so neither read succeeds and said reports that the program printed
  // nothing.
  EXPECT_EQ(log_tail::said(out.path(), "configure", "cmake"), "cmake printed nothing");
  EXPECT_EQ(log_tail::failed_without_failed_test(out.path(), "tests", "ctest"),
            "ctest failed with no failed test; ctest said: Test project /b");
}

TEST(LogTail, BoundedCleanAndWithoutClosingAdvice) {
  TempDir out;
  std::string log;
  // About 80 KB of lines, more than TAIL_BYTES, so only the end of the log is read.
  for (int i = 0; i < 5000; ++i) log += "[INFO] line " + std::to_string(i) + "\n";
  // A control sequence that would clear the screen, a bell, a NUL, and a very long line.
  log += "[INFO] \x1b[2J\x1b[31mboom\x1b[0m\a" + std::string(1, '\0') + "\n[INFO]\n" + std::string(1000, 'x') + "\n";
  // With the "[ERROR] " prefix removed, this line opens Maven's closing advice, so reading stops
  // here and neither it nor the next line is kept. No "[ERROR]" line is left, so the "[INFO]"
  // lines are not filtered out.
  log += "[ERROR] To see the full stack trace of the errors, re-run Maven with the -e switch.\n";
  log += "[ERROR] Re-run Maven using the -X switch to enable full debug logging.\n";
  write_file(out / "tests.stdout", log);
  Lines lines = log_tail::last_lines(out.path(), "tests");
  ASSERT_EQ(lines.size(), log_tail::MAX_LINES);
  EXPECT_EQ(lines[5], "[INFO] line 4999");
  // The escape sequences vanish completely, while the bell and the NUL are each replaced rather
  // than dropped. Trimming runs after the replacement, so the replacements at the end stay.
  EXPECT_EQ(lines[6], "[INFO] boom\xEF\xBF\xBD\xEF\xBF\xBD");
  // The 1000-character line is cut to 240 characters, followed by the ellipsis.
  EXPECT_EQ(lines[7], std::string(log_tail::MAX_LINE_CHARS, 'x') + "\xE2\x80\xA6");

  // Of a log that marks its errors, the error lines alone.
  write_file(out / "tests.stdout",
             "[INFO] Scanning\n[ERROR] Failed to execute goal\n[FATAL] Non-parseable POM\n[INFO] Total time: 1 s\n"
             "[ERROR] To see the full stack trace of the errors, re-run Maven with the -e switch.\n");
  // An "[ERROR]" line is present, so every other line is dropped, including "[INFO] Total time",
  // and reading stops at the closing advice.
  lines = log_tail::last_lines(out.path(), "tests");
  EXPECT_EQ(lines, (Lines{"[ERROR] Failed to execute goal", "[FATAL] Non-parseable POM"}));

  // Standard error now has content and takes precedence over the Maven output. "* Try:" opens
  // Gradle's advice, so it and the line after it are left out, and so are the blank lines.
  write_file(out / "tests.stderr", "FAILURE: Build failed with an exception.\n\n* What went wrong:\nTask 'tset' not found.\n\n"
                                   "* Try:\n> Run gradle tasks to get a list of available tasks.\n");
  EXPECT_EQ(log_tail::last_lines(out.path(), "tests"),
            (Lines{"FAILURE: Build failed with an exception.", "* What went wrong:", "Task 'tset' not found."}));
}

TEST(LogTail, MessagesFirstThenTheTailWithoutStackFrames) {
  TempDir out;
  struct Case {
    const char* name;
    std::string log;
    Lines expected;
  };
  // Traces: the node log keeps exactly eight lines once its four frames are removed; the Surefire
  // log loses its "[INFO]" line, its bare "[ERROR]" and its frames, leaving seven; the long log's
  // only message line comes first, followed by the last seven lines; a log made only of frames
  // keeps them.
  const Case cases[] = {
      {"node without the script",
       "node:internal/modules/cjs/loader:1210\n  throw err;\n  ^\n\n"
       "Error: Cannot find module '/p/node_modules/vitest/vitest.mjs'\n"
       "    at Module._resolveFilename (node:internal/modules/cjs/loader:1207:15)\n"
       "    at Module._load (node:internal/modules/cjs/loader:1038:27)\n"
       "    at Function.executeUserEntryPoint [as runMain] (node:internal/modules/run_main:164:12)\n"
       "    at node:internal/main/run_main_module:28:49 {\n"
       "  code: 'MODULE_NOT_FOUND',\n  requireStack: []\n}\n\nNode.js v20.20.2\n",
       {"node:internal/modules/cjs/loader:1210", "throw err;", "^",
        "Error: Cannot find module '/p/node_modules/vitest/vitest.mjs'", "code: 'MODULE_NOT_FOUND',",
        "requireStack: []", "}", "Node.js v20.20.2"}},
      {"a Surefire fork that ran out of memory",
       "[INFO] Running dev.acme.CalcTest\n"
       "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-surefire-plugin:3.5.4:test (default-test) on "
       "project calc: \n[ERROR] \n"
       "[ERROR] Please refer to /p/target/surefire-reports for the individual test results.\n"
       "[ERROR] There was an error in the forked process\n[ERROR] Java heap space\n"
       "[ERROR] org.apache.maven.surefire.booter.SurefireBooterForkException: There was an error in the forked process\n"
       "[ERROR] Java heap space\n"
       "[ERROR] \tat org.apache.maven.plugin.surefire.booterclient.ForkStarter.fork(ForkStarter.java:628)\n"
       "[ERROR] \tat org.apache.maven.plugin.surefire.booterclient.ForkStarter.run(ForkStarter.java:285)\n"
       "[ERROR] \tat org.apache.maven.plugin.surefire.AbstractSurefireMojo.execute(AbstractSurefireMojo.java:1036)\n"
       "[ERROR] \tat org.apache.maven.cli.MavenCli.main(MavenCli.java:283)\n"
       "[ERROR] \t... 12 more\n"
       "[ERROR] -> [Help 1]\n"
       "[ERROR] To see the full stack trace of the errors, re-run Maven with the -e switch.\n",
       {"[ERROR] Failed to execute goal org.apache.maven.plugins:maven-surefire-plugin:3.5.4:test (default-test) on "
        "project calc:",
        "[ERROR] Please refer to /p/target/surefire-reports for the individual test results.",
        "[ERROR] There was an error in the forked process", "[ERROR] Java heap space",
        "[ERROR] org.apache.maven.surefire.booter.SurefireBooterForkException: There was an error in the forked process",
        "[ERROR] Java heap space", "[ERROR] -> [Help 1]"}},
      {"a long log with its error early",
       "error[E0425]: cannot find value `x` in this scope\n" + [] {
         std::string tail;
         for (int i = 0; i < 20; ++i) tail += "  line " + std::to_string(i) + "\n";
         return tail;
       }(),
       {"error[E0425]: cannot find value `x` in this scope", "line 13", "line 14", "line 15", "line 16", "line 17",
        "line 18", "line 19"}},
      {"frames alone", "    at a (x.js:1)\n    at b (x.js:2)\n", {"at a (x.js:1)", "at b (x.js:2)"}},
  };
  // Each case overwrites the same standard error file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(out / "tests.stderr", c.log);
    EXPECT_EQ(log_tail::last_lines(out.path(), "tests"), c.expected);
  }
}

// with_said appends to the chain, so message() stays the outer context. alternate() gives the
// context, then the original message, then the toolchain's words, joined by ": ".
TEST(LogTail, TheErrorKeepsItsTextAndEndsWithTheToolchainsWords) {
  TempDir out;
  write_file(out / "tests.stderr", "error: unknown option '--bogus'\n");
  auto error = korvex_common::error::Error("read x").context("runner did not write its JSON report");
  error = log_tail::with_said(std::move(error), out.path(), "tests", "playwright");
  EXPECT_EQ(error.message(), "runner did not write its JSON report");
  EXPECT_EQ(error.alternate(), "runner did not write its JSON report: read x: playwright said: error: unknown option '--bogus'");
}

}  // namespace
