// `korvex adapter vitest run` on the real Vitest fixture: the whole way from request.json on
// standard input to the response on standard output, with coverage.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// A request of the unit phase on the Vitest fixture, writing into `out`.
nlohmann::json fixture_request(const fs::path& out, korvex_test::Coverage coverage, const nlohmann::json& args) {
  const fs::path fixture = korvex_test::fixtures_dir() / "vitest";
  return {{"protocol", 1},
          {"project", "web"},
          {"package", "web"},
          {"phase", "unit"},
          {"root", fixture.string()},
          {"manifest", (fixture / "package.json").string()},
          {"cwd", fixture.string()},
          {"output", out.string()},
          {"execution", "local"},
          {"coverage", coverage == korvex_test::Coverage::On},
          {"strict", false},
          {"args", args},
          {"env", nlohmann::json::object()},
          {"options", nlohmann::json::object()}};
}

TEST(VitestAdapterCli, RedRunWithCoverage) {
  KORVEX_REQUIRE_TOOL("node");
  korvex_test::ScopedEnv red("KORVEX_FIXTURE_GREEN", std::nullopt);
  korvex_test::TempDir temp;
  // Not there yet: the adapter creates it.
  const fs::path out = temp / "adapters/web/web/unit";
  const nlohmann::json request = fixture_request(out, korvex_test::Coverage::On, {"vitest", "run"});
  auto run = korvex_test::run_shell("'" + korvex_test::korvex_exe().string() + "' adapter vitest run", request.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  auto response = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(response.is_discarded()) << run.out;
  EXPECT_EQ(response["protocol"], 1);
  EXPECT_EQ(response["success"], false) << run.out;
  std::map<std::string, std::string> tests;
  for (const auto& t : response["tests"]) tests[t["name"]] = t["status"];
  EXPECT_EQ(tests, (std::map<std::string, std::string>{{"calc adds two numbers", "passed"},
                                                       {"calc subtracts two numbers", "failed"},
                                                       {"calc multiplies later", "skipped"}}))
      << korvex_test::read_file(out / "tests.stdout");
  EXPECT_EQ(response["coverage"], nlohmann::json::array({(out / "coverage/lcov.info").string()}));
  EXPECT_NE(korvex_test::read_file(out / "coverage/lcov.info").find("SF:src/calc.js\n"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(out / "results.json"));
  EXPECT_TRUE(fs::is_regular_file(out / "tests.stderr"));
}

// Node reachable only through nvm (as in a shell that never sourced nvm's profile): the adapter
// runs the Node that discovery finds, the one the run's warning vouched for.
TEST(VitestAdapterCli, RunsTheNodeThatDiscoveryFindsOffThePath) {
  KORVEX_REQUIRE_TOOL("node");
  korvex_test::TempDir temp;
  const auto node = korvex_test::run_shell("command -v node");
  ASSERT_EQ(node.status, 0);
  fs::create_directories(temp / "nvm/bin");
  fs::create_directories(temp / "empty");
  fs::create_symlink(korvex_test::lines_of(node.out).at(0), temp / "nvm/bin/node");
  const nlohmann::json request = fixture_request(temp / "out", korvex_test::Coverage::Off, nlohmann::json::array());
  auto run = korvex_test::run_shell("env PATH=" + korvex_test::shell_quoted(temp / "empty") +
                                        " HOME=" + korvex_test::shell_quoted(temp.path()) +
                                        " NVM_BIN=" + korvex_test::shell_quoted(temp / "nvm/bin") + " " +
                                        korvex_test::shell_quoted(korvex_test::korvex_exe()) + " adapter vitest run",
                                    request.dump());
  ASSERT_EQ(run.status, 0) << run.err;
  auto response = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(response.is_discarded()) << run.out;
  EXPECT_EQ(response["tests"].size(), 3u) << run.out;
}

}  // namespace
