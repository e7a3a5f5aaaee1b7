/*
 * Tests cli::parse with three parameterised suites and one plain test. Accepted lines must parse
 * to an exact Cli value. Rejected lines must produce status 2, a given message fragment and the
 * "Usage: korvex" line. Printed lines (help and version) must produce status 0 on standard output
 * and contain every listed fragment. Each parameter struct has a PrintTo overload, so failures
 * name the case by its words in brackets.
 */
#include "korvex/cli.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace korvex::cli {
namespace {

using Words = std::vector<std::string>;

// Renders the words as "[a b c]", with "[]" for an empty line, for test output.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return "[" + out + "]";
}

// Wraps run options as a Cli with no subcommand, the shape parse returns for the default run.
Cli run_with(RunCli run) { return Cli{std::move(run), std::nullopt}; }

struct Accepted {
  Words words;
  Cli expected;
};
// gtest finds this overload by argument-dependent lookup and uses it to print the parameter
// instead of raw bytes.
void PrintTo(const Accepted& param, std::ostream* os) { *os << joined(param.words); }

class AcceptedLines : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLines, ParseTo) {
  const auto& param = GetParam();
  auto parsed = parse(param.words);
  // ASSERT stops the case before the value is dereferenced and shows the parser's error text when
  // parsing fails.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, param.expected);
}

RunCli filtered(std::string filter) {
  RunCli run;
  run.filter = std::move(filter);
  return run;
}

// Matches the long option line in the accepted cases, where every flag is set and the filter
// "demo" follows all the options.
RunCli all_flags() {
  RunCli run;
  run.filter = "demo";
  run.root = "some/dir";
  run.init_only = run.force_init = run.no_coverage = run.strict = true;
  run.no_html = run.no_open = run.keep_going = run.quiet = true;
  run.execution = "container";
  run.kinds = {"visual"};
  return run;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, AcceptedLines,
    ::testing::Values(
        Accepted{{}, run_with({})},
        Accepted{{"update", "--quiet"}, Cli{{}, Command{UpdateCli{std::nullopt, std::nullopt, true}}}},
        Accepted{{"update", "--repo", "/src/korvex", "--branch=dev", "-q"},
                 Cli{{}, Command{UpdateCli{"/src/korvex", "dev", true}}}},
        Accepted{{"update"}, Cli{{}, Command{UpdateCli{}}}},
        // After a run option a subcommand's name is an ordinary word: the filter.
        Accepted{{"--quiet", "update"},
                 run_with([] {
                   RunCli run = filtered("update");
                   run.quiet = true;
                   return run;
                 }())},
        Accepted{{"--", "--nocapture", "-x"},
                 run_with([] {
                   RunCli run;
                   run.cargo_test_args = {"--nocapture", "-x"};
                   return run;
                 }())},
        Accepted{{"demo", "--", "update", "--", "--help"},
                 run_with([] {
                   // Only the first `--` separates; the second one and "--help" are forwarded to
                   // cargo unchanged.
                   RunCli run = filtered("demo");
                   run.cargo_test_args = {"update", "--", "--help"};
                   return run;
                 }())},
        Accepted{{"--"}, run_with({})},
        Accepted{{"--kinds", "unit,integration", "--kinds", "ui"},
                 run_with([] {
                   RunCli run;
                   run.kinds = {"unit", "integration", "ui"};
                   return run;
                 }())},
        Accepted{{"--kinds=functional,unit", "--kinds", "unit"},
                 run_with([] {
                   RunCli run;
                   // A repeated kind is kept twice, in the order given.
                   run.kinds = {"functional", "unit", "unit"};
                   return run;
                 }())},
        Accepted{{"--execution", "local"},
                 run_with([] {
                   RunCli run;
                   run.execution = "local";
                   return run;
                 }())},
        Accepted{{"--root", "some/dir", "--init-only", "--force-init", "--no-coverage", "--execution=container",
                  "--strict", "--kinds", "visual", "--no-html", "--no-open", "--keep-going", "-q", "demo"},
                 run_with(all_flags())},
        Accepted{{"demo", "--strict", "--strict"},
                 run_with([] {
                   // A repeated flag is accepted and still yields a single true.
                   RunCli run = filtered("demo");
                   run.strict = true;
                   return run;
                 }())},
        Accepted{{"-"}, run_with(filtered("-"))},
        Accepted{{"adapter", "cargo"}, Cli{{}, Command{AdapterCli{"cargo", "run"}}}},
        Accepted{{"adapter", "vitest", "describe"}, Cli{{}, Command{AdapterCli{"vitest", "describe"}}}},
        Accepted{{"adapter", "gradle", "discover"}, Cli{{}, Command{AdapterCli{"gradle", "discover"}}}},
        Accepted{{"adapter", "cmake", "run"}, Cli{{}, Command{AdapterCli{"cmake", "run"}}}},
        // The adapter side rejects an unknown operation or name with its own error.
        Accepted{{"adapter", "Cargo", "explode"}, Cli{{}, Command{AdapterCli{"Cargo", "explode"}}}},
        Accepted{{"--quiet", "adapter"},
                 run_with([] {
                   // As with "update", "adapter" after a run option is just the filter.
                   RunCli run = filtered("adapter");
                   run.quiet = true;
                   return run;
                 }())}));

struct Rejected {
  Words words;
  // A fragment that must occur somewhere in the error text.
  std::string needle;  // a part of the usage error
};
void PrintTo(const Rejected& param, std::ostream* os) { *os << joined(param.words); }

class RejectedLines : public ::testing::TestWithParam<Rejected> {};

// The Usage check works for subcommand errors too, because every spec's usage name begins with
// "korvex".
TEST_P(RejectedLines, AreUsageErrors) {
  const auto& param = GetParam();
  auto parsed = parse(param.words);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 2);
  EXPECT_FALSE(parsed.error().to_stdout());
  EXPECT_NE(parsed.error().text.find(param.needle), std::string::npos) << parsed.error().text;
  EXPECT_NE(parsed.error().text.find("Usage: korvex"), std::string::npos) << parsed.error().text;
}

// "--nocapture" appears twice, once to check the message and once for the hint to pass it after
// `--`. The empty-piece cases rely on --kinds having possible values, which makes "" an invalid
// value rather than a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cli, RejectedLines,
    ::testing::Values(Rejected{{"demo", "update"}, "unexpected argument 'update'"},
                      Rejected{{"update", "--strict"}, "unexpected argument '--strict'"},
                      Rejected{{"update", "demo"}, "unexpected argument 'demo'"},
                      Rejected{{"update", "-V"}, "unexpected argument '-V'"},
                      Rejected{{"--nocapture"}, "unexpected argument '--nocapture'"},
                      Rejected{{"--nocapture"}, "'-- --nocapture'"},
                      Rejected{{"-x"}, "unexpected argument '-x'"},
                      Rejected{{"-qx"}, "unexpected argument '-x'"},
                      Rejected{{"--kinds", "Unit"}, "invalid value 'Unit' for '--kinds <KINDS>'"},
                      Rejected{{"--kinds", "unit,,ui"}, "invalid value ''"},
                      Rejected{{"--kinds=unit,"}, "invalid value ''"},
                      Rejected{{"--kinds"}, "a value is required for '--kinds <KINDS>'"},
                      Rejected{{"--strict=1"}, "unexpected value '1' for '--strict'"},
                      Rejected{{"--quiet=true"}, "unexpected value 'true' for '--quiet'"},
                      Rejected{{"--execution", "other"}, "invalid value 'other' for '--execution <EXECUTION>'"},
                      Rejected{{"--execution", "Local"}, "possible values: local, container"},
                      Rejected{{"--execution", "local", "--execution", "container"}, "cannot be used multiple times"},
                      Rejected{{"--root"}, "a value is required for '--root <ROOT>'"},
                      Rejected{{"--root", "--strict"}, "a value is required for '--root <ROOT>'"},
                      Rejected{{"--root="}, "a value is required for '--root <ROOT>'"},
                      Rejected{{"--root", "a", "--root", "b"}, "cannot be used multiple times"},
                      Rejected{{"one", "two"}, "unexpected argument 'two'"},
                      Rejected{{"update", "--repo"}, "a value is required for '--repo <REPO>'"},
                      Rejected{{"adapter"}, "<NAME>"},
                      Rejected{{"adapter", "cargo", "run", "extra"}, "unexpected argument 'extra'"},
                      Rejected{{"adapter", "cargo", "--quiet"}, "unexpected argument '--quiet'"},
                      Rejected{{"help", "nothing"}, "unrecognized subcommand 'nothing'"}));

struct Printed {
  Words words;
  // Fragments that must all appear in the printed text.
  std::vector<std::string> needles;
};
void PrintTo(const Printed& param, std::ostream* os) { *os << joined(param.words); }

class PrintedLines : public ::testing::TestWithParam<Printed> {};

// Help and version come back on the error side of the expected, but with status 0, so to_stdout()
// must be true.
TEST_P(PrintedLines, GoToStandardOutputWithStatusZero) {
  const auto& param = GetParam();
  auto parsed = parse(param.words);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 0);
  EXPECT_TRUE(parsed.error().to_stdout());
  for (const auto& needle : param.needles) {
    EXPECT_NE(parsed.error().text.find(needle), std::string::npos) << needle << "\n" << parsed.error().text;
  }
}

// The help fragments include options with no help text, such as "--no-coverage", and the kinds
// listed in TestKind::all order. "-qh" shows that help is still found after another short flag in
// a cluster.
INSTANTIATE_TEST_SUITE_P(
    Cli, PrintedLines,
    ::testing::Values(
        Printed{{"-V"}, {"korvex 0.1.0\n"}},
        Printed{{"--version"}, {"korvex 0.1.0\n"}},
        Printed{{"demo", "--quiet", "-V"}, {"0.1.0"}},
        Printed{{"--help"},
                {"Workspace test aggregator with coverage", "Project group id (e.g. demo) or package name (e.g. demo-rs-api)",
                 "Repo root directory (default: auto-detect from cwd)", "Create test.yaml from discovered packages and exit",
                 "Regenerate test.yaml even when it already exists", "Do not open the HTML report in a browser",
                 "Continue after a project failure", "Extra args forwarded to cargo test",
                 "Reinstall korvex from its git repository", "--no-coverage", "--no-html", "-q, --quiet",
                 "<EXECUTION>", "local, container", "unit, integration, functional, ui, visual"}},
        Printed{{"-qh"}, {"Workspace test aggregator with coverage"}},
        Printed{{"help"}, {"Workspace test aggregator with coverage"}},
        Printed{{"update", "--help"},
                {"Reinstall korvex from its git repository", "Git repository URL or local checkout path",
                 "Git branch to install (default: main)", "<REPO>", "<BRANCH>"}},
        Printed{{"help", "update"}, {"Git branch to install (default: main)"}},
        Printed{{"adapter", "-h"}, {"<NAME>", "[OPERATION]"}},
        Printed{{"help", "adapter"}, {"<NAME>"}}));

// After `--` neither "--help" nor "-V" ends parsing; both are forwarded as cargo test arguments.
TEST(Cli, HelpAfterSeparatorIsForwarded) {
  auto parsed = parse({"--", "--help", "-V"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->run.cargo_test_args, (Words{"--help", "-V"}));
}

}  // namespace
}  // namespace korvex::cli
