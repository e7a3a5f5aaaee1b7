// The command adapter end to end: `korvex adapter command run` with the fixture's run-checks.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

using korvex_test::Fixture;
using korvex_test::RunResult;
using korvex_test::TempDir;

// Keeps the raw process result together with standard output parsed as JSON.
struct Outcome {
  RunResult run;
  nlohmann::json response;
};

// Sends a full run request for the command fixture's run-checks script. cwd is the fixture
// directory, root is the source tree, and output goes to `temp`/out. Coverage is on, and `args`
// are forwarded.
Outcome run_checks(const TempDir& temp, Fixture fixture_state, const std::vector<std::string>& args) {
  const auto fixture = korvex_test::fixtures_dir() / "command";
  nlohmann::json request = {{"protocol", 1},
                            {"project", "demo"},
                            {"package", "checks"},
                            {"phase", "unit"},
                            {"root", korvex_test::source_dir().string()},
                            {"manifest", (fixture / "run-checks").string()},
                            {"cwd", fixture.string()},
                            {"output", (temp / "out").string()},
                            {"execution", "local"},
                            {"coverage", true},
                            {"strict", false},
                            {"args", args},
                            {"env", nlohmann::json::object()},
                            {"options", {{"command", (fixture / "run-checks").string()}}}};
  // The request's env is empty for Fixture::Red. Green adds KORVEX_FIXTURE_GREEN=1, and with it
  // calc::subtracts passes instead of failing.
  if (fixture_state == Fixture::Green) request["env"]["KORVEX_FIXTURE_GREEN"] = "1";
  Outcome out;
  out.run = korvex_test::run_shell("'" + korvex_test::korvex_exe().string() + "' adapter command run", request.dump());
  // Called with exceptions turned off, the parse yields a discarded value instead of throwing on
  // non-JSON output. The callers assert on the status first.
  out.response = nlohmann::json::parse(out.run.out, nullptr, false);
  return out;
}

// Reduces the tests to name/status pairs in response order, so the comparisons check order too.
std::vector<std::pair<std::string, std::string>> tests_of(const nlohmann::json& response) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : response["tests"]) out.emplace_back(t["name"], t["status"]);
  return out;
}

TEST(AdapterCommandE2e, RedRunReportsTheFailedCheck) {
  TempDir temp;
  Outcome o = run_checks(temp, Fixture::Red, {});
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], false);
  EXPECT_EQ(tests_of(o.response), (std::vector<std::pair<std::string, std::string>>{{"calc::adds", "passed"},
                                                                                   {"calc::subtracts", "failed"}}));
  EXPECT_EQ(o.response["tests"][1]["message"], "expected 3, got 2");
  EXPECT_EQ(o.response["tests"][1]["source"], "src/calc.sh");
  // The fixture's own diagnostic line comes through unchanged.
  EXPECT_EQ(o.response["diagnostics"], nlohmann::json::array({"checked by run-checks"}));
  // The coverage entry is an absolute path under the request's output directory.
  EXPECT_EQ(o.response["coverage"], nlohmann::json::array({(temp / "out" / "coverage.lcov").string()}));
  // The program's standard output is kept in tests.stdout under the output directory.
  EXPECT_TRUE(korvex_test::read_file(temp / "out" / "tests.stdout").find("phase unit") != std::string::npos);
}

TEST(AdapterCommandE2e, GreenRunSucceedsUnlessTheProgramExitsNonZero) {
  TempDir temp;
  Outcome green = run_checks(temp, Fixture::Green, {});
  ASSERT_EQ(green.run.status, 0) << green.run.err;
  EXPECT_EQ(green.response["success"], true);
  EXPECT_EQ(tests_of(green.response), (std::vector<std::pair<std::string, std::string>>{{"calc::adds", "passed"},
                                                                                       {"calc::subtracts", "passed"}}));

  TempDir other;
  // A fresh TempDir keeps this run from seeing the first run's output files. Exit status 2 with
  // every check passed still gives success false.
  Outcome exit2 = run_checks(other, Fixture::Green, {"--exit", "2"});
  ASSERT_EQ(exit2.run.status, 0) << exit2.run.err;
  EXPECT_EQ(exit2.response["success"], false);
  // The reported tests match the green run exactly, so only the exit status made this run fail.
  EXPECT_EQ(tests_of(exit2.response), tests_of(green.response));
}

TEST(AdapterCommandE2e, MissingResultFileIsAFailedResponse) {
  TempDir temp;
  // With --no-result the fixture writes no result.json. korvex still exits 0, with a failed
  // response whose diagnostic carries the OS error.
  Outcome o = run_checks(temp, Fixture::Green, {"--no-result"});
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], false);
  EXPECT_EQ(o.response["tests"], nlohmann::json::array());
  EXPECT_EQ(o.response["diagnostics"],
            nlohmann::json::array({"command must write KORVEX_ADAPTER_OUTPUT/result.json: No such file or directory (os error 2)"}));
}

}  // namespace
