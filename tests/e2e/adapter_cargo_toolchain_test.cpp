// The cargo adapter on the real fixture crate: `korvex adapter cargo run`, red and green, unit and
// integration, with the llvm-cov stand-in first on PATH for coverage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::RunResult;
using korvex_test::TempDir;

struct Outcome {
  RunResult run;
  nlohmann::json response;
};

Outcome run_cargo(const TempDir& temp, const std::string& phase, bool coverage, bool green) {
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
                            {"coverage", coverage},
                            {"strict", true},
                            {"env", nlohmann::json::object()}};
  if (green) request["env"]["KORVEX_FIXTURE_GREEN"] = "1";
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

class CargoToolchain : public ::testing::Test {
 protected:
  void SetUp() override { KORVEX_REQUIRE_TOOL("cargo"); }
  korvex_test::ScopedEnv path{"PATH", korvex_test::fakes_dir().string() + ":" +
                                          std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  korvex_test::ScopedEnv green{"KORVEX_FIXTURE_GREEN", std::nullopt};
};

TEST_F(CargoToolchain, UnitRedWithoutCoverage) {
  TempDir temp;
  Outcome o = run_cargo(temp, "unit", false, false);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], false) << o.run.out;
  EXPECT_EQ(tests_of(o.response), (std::map<std::string, std::string>{{"tests::adds", "passed"},
                                                                      {"tests::subtracts", "failed"},
                                                                      {"tests::multiplies_later", "skipped"}}));
  EXPECT_EQ(o.response["coverage"], nlohmann::json::array());
  EXPECT_EQ(o.response["diagnostics"], nlohmann::json::array());
  // The target directory lives under the root, kept between runs; none in the output directory.
  EXPECT_TRUE(fs::is_directory(temp / "repo" / "target" / "korvex" / "cargo"));
  EXPECT_FALSE(fs::exists(temp / "out" / "target"));
}

TEST_F(CargoToolchain, UnitGreenWithCoverage) {
  TempDir temp;
  Outcome o = run_cargo(temp, "unit", true, true);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.response["success"], true) << o.run.out;
  EXPECT_EQ(tests_of(o.response), (std::map<std::string, std::string>{{"tests::adds", "passed"},
                                                                      {"tests::subtracts", "passed"},
                                                                      {"tests::multiplies_later", "skipped"}}));
  const fs::path lcov = temp / "out" / "coverage.lcov";
  EXPECT_EQ(o.response["coverage"], nlohmann::json::array({lcov.string()}));
  const std::string sf = "SF:" + fs::canonical(korvex_test::fixtures_dir() / "cargo" / "src" / "lib.rs").string();
  EXPECT_NE(korvex_test::read_file(lcov).find(sf), std::string::npos);
}

TEST_F(CargoToolchain, IntegrationRedAndGreenWithCoverage) {
  TempDir red_dir;
  Outcome red = run_cargo(red_dir, "integration", true, false);
  ASSERT_EQ(red.run.status, 0) << red.run.err;
  EXPECT_EQ(red.response["success"], false) << red.run.out;
  EXPECT_EQ(tests_of(red.response),
            (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "failed"}}));
  // The extension writes no LCOV when the tests fail.
  EXPECT_EQ(red.response["coverage"], nlohmann::json::array());

  TempDir green_dir;
  Outcome green = run_cargo(green_dir, "integration", true, true);
  ASSERT_EQ(green.run.status, 0) << green.run.err;
  EXPECT_EQ(green.response["success"], true) << green.run.out;
  EXPECT_EQ(tests_of(green.response),
            (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "passed"}}));
  EXPECT_EQ(green.response["coverage"], nlohmann::json::array({(green_dir / "out" / "coverage.lcov").string()}));
}

}  // namespace
