// The cargo adapter on the real fixture crate: `korvex adapter cargo run`, red and green, unit and
// integration, with coverage through the real `cargo llvm-cov` (its LLVM tools: test_support).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/tracefile.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::Coverage;
using korvex_test::Fixture;
using korvex_test::RunResult;
using korvex_test::TempDir;

struct Outcome {
  RunResult run;
  nlohmann::json response;
};

Outcome run_cargo(const TempDir& temp, const std::string& phase, Coverage coverage, Fixture fixture_state) {
  const fs::path fixture = korvex_test::fixtures_dir() / "cargo";
  nlohmann::json request = {{"protocol", 1},
                            {"project", "fixtures"},
                            {"package", "korvex-fixture-cargo"},
                            {"phase", phase},
                            {"root", (temp / "repo").string()},
                            {"manifest", (fixture / "Cargo.toml").string()},
                            {"cwd", fixture.string()},
                            {"output", (temp / "out").string()},
                            {"execution", "local"},
                            {"coverage", coverage == Coverage::On},
                            {"strict", true},
                            {"env", nlohmann::json::object()}};
  if (fixture_state == Fixture::Green) request["env"]["KORVEX_FIXTURE_GREEN"] = "1";
  Outcome out;
  out.run = korvex_test::run_shell("'" + korvex_test::korvex_exe().string() + "' adapter cargo run", request.dump());
  out.response = nlohmann::json::parse(out.run.out, nullptr, false);
  return out;
}

// Name to status: the test runner prints results in completion order.
std::map<std::string, std::string> tests_of(const nlohmann::json& response) {
  std::map<std::string, std::string> out;
  for (const auto& t : response["tests"]) out[t["name"]] = t["status"];
  return out;
}

// The line totals (found, hit) of the crate's src/lib.rs that llvm-cov itself reports from the
// profile the extension merged in the target directory, over the test programs it built.
std::pair<std::uint64_t, std::uint64_t> report_line_totals(const fs::path& target) {
  const fs::path coverage_target = target / "llvm-cov-target";
  std::string command = "\"${LLVM_COV:-llvm-cov}\" report";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(coverage_target, ec)) {
    if (entry.path().extension() == ".profdata") command += " -instr-profile=" + korvex_test::shell_quoted(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(coverage_target / "debug/deps", ec)) {
    const auto perms = entry.status().permissions();
    if (entry.is_regular_file() && !entry.path().has_extension() && (perms & fs::perms::owner_exec) != fs::perms::none) {
      command += " -object " + korvex_test::shell_quoted(entry.path());
    }
  }
  command += " -sources " + korvex_test::shell_quoted(fs::canonical(korvex_test::fixtures_dir() / "cargo/src/lib.rs"));
  const RunResult report = korvex_test::run_shell(command);
  EXPECT_EQ(report.status, 0) << command << "\n" << report.err;
  // TOTAL, then regions, missed, cover, functions, missed, executed, lines, missed lines, ...
  for (const auto& line : korvex_test::lines_of(report.out)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() > 8 && w[0] == "TOTAL") {
      const std::uint64_t lines = std::stoull(w[7]);
      return {lines, lines - std::stoull(w[8])};
    }
  }
  ADD_FAILURE() << "no TOTAL line: " << report.out;
  return {};
}

// The LCOV's line totals agree with llvm-cov's report on the same profile.
void expect_lcov_as_reported(const TempDir& temp) {
  auto summary = korvex::coverage::summary_for_lcov(temp / "out" / "coverage.lcov", {});
  ASSERT_TRUE(summary) << summary.error().alternate();
  EXPECT_GT(summary->lines_hit, 0u);
  EXPECT_GT(summary->lines_found, summary->lines_hit);  // `unused` never runs
  const auto [found, hit] = report_line_totals(temp / "repo" / "target" / "korvex" / "cargo");
  EXPECT_EQ(summary->lines_found, found);
  EXPECT_EQ(summary->lines_hit, hit);
}

class CargoToolchain : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEX_REQUIRE_TOOL("cargo");
    KORVEX_REQUIRE_TOOL("cargo-llvm-cov");
  }
  korvex_test::ScopedEnv green{"KORVEX_FIXTURE_GREEN", std::nullopt};
};

TEST_F(CargoToolchain, UnitRedWithoutCoverage) {
  TempDir temp;
  Outcome o = run_cargo(temp, "unit", Coverage::Off, Fixture::Red);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], false) << o.run.out;
  // The ordinary test of tests/ runs here, beside the library's own; the ignored ones are the
  // integration phase's.
  EXPECT_EQ(tests_of(o.response), (std::map<std::string, std::string>{{"tests::adds", "passed"},
                                                                      {"tests::subtracts", "failed"},
                                                                      {"tests::multiplies_later", "skipped"},
                                                                      {"adds_through_the_api", "passed"}}));
  EXPECT_EQ(o.response["coverage"], nlohmann::json::array());
  EXPECT_EQ(o.response["diagnostics"], nlohmann::json::array());
  // The target directory lives under the root, kept between runs; none in the output directory.
  EXPECT_TRUE(fs::is_directory(temp / "repo" / "target" / "korvex" / "cargo"));
  EXPECT_FALSE(fs::exists(temp / "out" / "target"));
}

TEST_F(CargoToolchain, UnitGreenWithCoverage) {
  TempDir temp;
  Outcome o = run_cargo(temp, "unit", Coverage::On, Fixture::Green);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], true) << o.run.out;
  EXPECT_EQ(tests_of(o.response), (std::map<std::string, std::string>{{"tests::adds", "passed"},
                                                                      {"tests::subtracts", "passed"},
                                                                      {"tests::multiplies_later", "skipped"},
                                                                      {"adds_through_the_api", "passed"}}));
  const fs::path lcov = temp / "out" / "coverage.lcov";
  EXPECT_EQ(o.response["coverage"], nlohmann::json::array({lcov.string()}));
  const std::string sf = "SF:" + fs::canonical(korvex_test::fixtures_dir() / "cargo" / "src" / "lib.rs").string() + "\n";
  // Test sources are left out: the crate's one source file only.
  EXPECT_EQ(korvex_test::lines_of(korvex_test::read_file(lcov))[0] + "\n", sf);
  EXPECT_EQ(korvex_test::read_file(lcov).find("SF:", sf.size()), std::string::npos);
  expect_lcov_as_reported(temp);
}

TEST_F(CargoToolchain, IntegrationRedAndGreenWithCoverage) {
  TempDir red_dir;
  Outcome red = run_cargo(red_dir, "integration", Coverage::On, Fixture::Red);
  ASSERT_EQ(red.run.status, 0) << red.run.err;
  EXPECT_EQ(red.response["success"], false) << red.run.out;
  EXPECT_EQ(tests_of(red.response),
            (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "failed"}}));
  // The extension writes no LCOV when the tests fail.
  EXPECT_EQ(red.response["coverage"], nlohmann::json::array());

  TempDir green_dir;
  Outcome green = run_cargo(green_dir, "integration", Coverage::On, Fixture::Green);
  ASSERT_EQ(green.run.status, 0) << green.run.err;
  EXPECT_EQ(green.response["success"], true) << green.run.out;
  EXPECT_EQ(tests_of(green.response),
            (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "passed"}}));
  EXPECT_EQ(green.response["coverage"], nlohmann::json::array({(green_dir / "out" / "coverage.lcov").string()}));
  expect_lcov_as_reported(green_dir);
}

}  // namespace
