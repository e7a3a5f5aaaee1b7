// The kept build directories on the real toolchains: two runs of the CMake fixture started
// together, and a Maven run of both phases, each run keeping every phase's JUnit report.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::contains;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;

// Test name to status in a saved result.
std::map<std::string, std::string> statuses(const fs::path& result) {
  std::map<std::string, std::string> out;
  const auto saved = nlohmann::json::parse(read_file(result));
  for (const auto& test : saved["result"]["tests"]) out[test["name"]] = test["status"];
  return out;
}

// The run directory a run's output names ("korvex run: ID (DIR)").
fs::path run_dir_of(const RunResult& run) {
  const std::string marker = "korvex run: ";
  const auto at = run.out.find(marker);
  if (at == std::string::npos) return {};
  const auto open = run.out.find('(', at);
  const auto close = run.out.find(')', open);
  return run.out.substr(open + 1, close - open - 1);
}

TEST(KeptBuildDirToolchain, CMakeRunsAtTheSameTimeBothGetTheirResults) {
  KORVEX_REQUIRE_TOOL("cmake");
  KORVEX_REQUIRE_TOOL("clang++");
  TempDir repo;
  fs::copy(korvex_test::fixtures_dir() / "cmake", repo / "native", fs::copy_options::recursive);
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  native:
    packages:
      calc:
        adapter: cmake
        manifest: native/CMakeLists.txt
        kinds: [unit, integration]
)");
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"unit", {{"unit.adds::unit.adds", "passed"}, {"unit.subtracts::unit.subtracts", "passed"}}},
      {"integration",
       {{"integration.round_trip::integration.round_trip", "passed"},
        {"integration.remote_total::integration.remote_total", "passed"}}}};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round both start from nothing, so that both would configure and build at once.
    if (round % 2 == 0) fs::remove_all(repo / "target");
    const std::vector<RunResult> ran = korvex_test::run_korvex_together(
        repo.path(), {"KORVEX_FIXTURE_GREEN=1", "KORVEX_FIXTURE_GREEN=1"}, "--no-coverage --no-html");
    for (const RunResult& run : ran) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_FALSE(contains(run.err, "CMake configuration failed")) << run.err;
      EXPECT_FALSE(contains(run.err, "native build failed")) << run.err;
      const fs::path dir = run_dir_of(run);
      ASSERT_FALSE(dir.empty()) << run.out;
      for (const auto& [phase, tests] : expected) {
        const fs::path adapter = dir / "reports/adapters/native/calc" / phase;
        EXPECT_EQ(statuses(adapter / "result.json"), tests) << phase;
        // CTest's JUnit report stays with the run.
        EXPECT_TRUE(contains(read_file(adapter / "results.xml"), "<testsuite")) << phase;
      }
    }
  }
}

TEST(KeptBuildDirToolchain, MavenRunKeepsEachPhasesReports) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  fs::copy(korvex_test::fixtures_dir() / "maven", repo / "calc", fs::copy_options::recursive);
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  jvm:
    path: calc
    packages:
      calc:
        adapter: maven
        manifest: calc/pom.xml
        kinds: [unit, integration]
)");
  const RunResult run =
      korvex_test::run_shell("cd " + shell_quoted(repo.path()) + " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 " +
                             "KORVEX_FIXTURE_GREEN=1 " + shell_quoted(korvex_test::korvex_exe()) + " --no-html");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path adapters = korvex_test::latest_run(repo.path()) / "reports/adapters/jvm/calc";
  // Both phases build in one directory, whose reports the second phase cleared first. The fixture
  // builds as a reactor module does, in a directory named by its artifactId; each report is kept
  // at its place below the build directory.
  const std::string module = "korvex-fixture-maven/";
  const std::string unit = module + "surefire-reports/TEST-dev.korvex.fixture.CalcTest.xml";
  EXPECT_TRUE(contains(read_file(adapters / "unit" / unit), "<testsuite"));
  EXPECT_TRUE(contains(
      read_file(adapters / "integration" / (module + "failsafe-reports/TEST-dev.korvex.fixture.CalcIT.xml")),
      "<testsuite"));
  EXPECT_FALSE(fs::exists(repo / "target/korvex/builds/jvm/calc" / unit));
  // With coverage, the JaCoCo report of each phase too.
  for (const char* phase : {"unit", "integration"}) {
    EXPECT_TRUE(contains(read_file(adapters / phase / (module + "site/jacoco/jacoco.xml")), "<report")) << phase;
  }
}

}  // namespace
