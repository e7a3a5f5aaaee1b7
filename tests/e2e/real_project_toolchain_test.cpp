// A first run of the built program on projects shaped like real ones, with the real toolchains:
// a Maven library that keeps its default build directory, a crate with ordinary tests in `tests/`,
// a Vitest project whose config names no reporter, and CMake projects with and without CTest labels.
// Each either works as scaffolded or fails saying why.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;

using korvex_test::contains;

RunResult korvex(const fs::path& root, const std::string& args, const std::string& env = "") {
  return korvex_test::run_shell("cd " + shell_quoted(root) +
                                " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_COVERAGE KORVEX_NO_OPEN=1 " + env + " " +
                                shell_quoted(korvex_test::korvex_exe()) + " " + args);
}

using korvex_test::latest_run;

// The response saved for one package and phase of the latest run.
nlohmann::json saved(const fs::path& root, const std::string& adapter_dir) {
  return nlohmann::json::parse(read_file(latest_run(root) / "reports/adapters" / adapter_dir / "result.json"))["result"];
}

// Name to status of a saved response's tests.
std::map<std::string, std::string> statuses(const nlohmann::json& response) {
  std::map<std::string, std::string> out;
  for (const auto& test : response["tests"]) out[test["name"]] = test["status"];
  return out;
}

void copy_fixture(const std::string& fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(korvex_test::fixtures_dir() / fixture, to, fs::copy_options::recursive);
}

TEST(RealProject, MavenBuildThatKeepsItsOwnDirectoryFailsSayingWhy) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  copy_fixture("maven-plain", repo / "calc");

  const RunResult run = korvex(repo.path(), "--no-coverage");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, "korvex OK")) << run.out;
  const fs::path searched = repo / "target/korvex/builds/acme/acme-calc/surefire-reports";
  EXPECT_TRUE(contains(run.err, "no JUnit report in " + searched.string())) << run.err;
  EXPECT_TRUE(contains(run.err, "korvex.buildDirectory")) << run.err;
  EXPECT_TRUE(contains(run.err, (repo / "calc/target/surefire-reports").string() +
                                    " holds 1 JUnit report written during this run"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "\"Preparing a project\"")) << run.err;
}

TEST(RealProject, CrateRunsEachOrdinaryAndEachIgnoredTestOnce) {
  KORVEX_REQUIRE_TOOL("cargo");
  TempDir repo;
  copy_fixture("cargo", repo / "crate");
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  korvex:
    path: crate
    packages:
      korvex-fixture-cargo:
        manifest: crate/Cargo.toml
        kinds: [unit, integration]
)");

  const RunResult run = korvex(repo.path(), "--no-coverage", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto unit = statuses(saved(repo.path(), "korvex/korvex-fixture-cargo/unit"));
  const auto integration = statuses(saved(repo.path(), "korvex/korvex-fixture-cargo/integration"));
  EXPECT_EQ(unit, (std::map<std::string, std::string>{{"adds_through_the_api", "passed"},
                                                      {"tests::adds", "passed"},
                                                      {"tests::subtracts", "passed"},
                                                      {"tests::multiplies_later", "skipped"}}));
  EXPECT_EQ(integration, (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "passed"}}));
}

// Vitest's own figures for the project: its test summary line and the lines of its coverage summary.
struct VitestSummary {
  int passed = -1;
  int skipped = -1;
  int lines_hit = -1;
  int lines_found = -1;
};

VitestSummary vitest_own_summary(const fs::path& project) {
  const RunResult run = korvex_test::run_shell(
      "cd " + shell_quoted(project) + " && KORVEX_FIXTURE_GREEN=1 NO_COLOR=1 node node_modules/vitest/vitest.mjs run --coverage "
      "--coverage.reporter=text-summary --coverage.reportsDirectory=" + shell_quoted(project / "own-coverage") +
      " </dev/null");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  VitestSummary summary;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(Tests\s+(\d+) passed \| (\d+) skipped)", &summary.passed, &summary.skipped))
      << run.out;
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(Lines\s*:\s*[\d.]+% \( (\d+)/(\d+) \))", &summary.lines_hit,
                                &summary.lines_found))
      << run.out;
  return summary;
}

TEST(RealProject, VitestProjectWithoutAReporterGivesVitestsOwnCountAndCoverage) {
  KORVEX_REQUIRE_TOOL("node");
  TempDir repo;
  const fs::path fixture = korvex_test::fixtures_dir() / "vitest";
  const fs::path web = repo / "web";
  fs::create_directories(web);
  for (const char* part : {"src", "test", "vitest.config.mjs", "package.json"}) {
    fs::copy(fixture / part, web / part, fs::copy_options::recursive);
  }
  fs::create_directory_symlink(fixture / "node_modules", web / "node_modules");

  const RunResult run = korvex(repo.path(), "", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;

  const VitestSummary own = vitest_own_summary(web);
  int passed = 0;
  int skipped = 0;
  for (const auto& [name, status] : statuses(saved(repo.path(), "korvex/korvex-fixture-vitest/unit"))) {
    passed += status == "passed";
    skipped += status == "skipped";
  }
  EXPECT_EQ(passed, own.passed);
  EXPECT_EQ(skipped, own.skipped);
  const std::string lcov = read_file(latest_run(repo.path()) / "coverage/korvex/korvex-fixture-vitest.lcov");
  EXPECT_TRUE(contains(lcov, "SF:web/src/calc.js\n")) << lcov;
  EXPECT_TRUE(contains(lcov, "LF:" + std::to_string(own.lines_found) + "\n")) << lcov;
  EXPECT_TRUE(contains(lcov, "LH:" + std::to_string(own.lines_hit) + "\n")) << lcov;
}

TEST(RealProject, CMakeTestsWithoutALabelFailWithCTestsReason) {
  for (const char* tool : {"cmake", "ctest", "clang"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake-plain", repo / "checksum");

  const RunResult run = korvex(repo.path(), "");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "No tests were found!!!")) << run.err;
  EXPECT_TRUE(contains(run.err, "no CTest test is labelled unit")) << run.err;
  // The project reads no KORVEX_COVERAGE, and CMake says so.
  EXPECT_TRUE(contains(run.err, "KORVEX_COVERAGE")) << run.err;

  // Labelled as the first failure asks, the tests run in the kept build directory and no profile
  // comes: CMake still names the variable the project never reads.
  const fs::path lists = repo / "checksum/CMakeLists.txt";
  korvex_test::write_file(lists, read_file(lists) + "set_tests_properties(checksum_of_abc PROPERTIES LABELS unit)\n");
  const RunResult labelled = korvex(repo.path(), "");
  EXPECT_EQ(labelled.status, 1) << labelled.out << labelled.err;
  EXPECT_TRUE(contains(labelled.err, "native coverage profiles missing")) << labelled.err;
  EXPECT_TRUE(contains(labelled.err, "KORVEX_COVERAGE")) << labelled.err;
}

TEST(RealProject, CMakeBuildDirectoryIsKeptBetweenRuns) {
  for (const char* tool : {"cmake", "ctest", "clang++"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake", repo / "native");
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  native:
    packages:
      calc:
        adapter: cmake
        manifest: native/CMakeLists.txt
        kinds: [unit]
)");

  std::vector<fs::path> runs;
  for (int i = 0; i < 2; ++i) {
    const RunResult run = korvex(repo.path(), "--no-coverage", "KORVEX_FIXTURE_GREEN=1");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    runs.push_back(latest_run(repo.path()));
  }
  ASSERT_NE(runs[0], runs[1]);
  const fs::path build = repo / "target/korvex/builds/native/calc";
  EXPECT_TRUE(fs::is_regular_file(build / "native-tests"));
  for (const auto& run : runs) EXPECT_FALSE(fs::exists(run / "reports/adapters/native/calc/unit/build"));
  const std::string first = read_file(runs[0] / "reports/adapters/native/calc/unit/build.stdout");
  const std::string second = read_file(runs[1] / "reports/adapters/native/calc/unit/build.stdout");
  EXPECT_TRUE(contains(first, "Building CXX object")) << first;
  EXPECT_FALSE(contains(second, "Building CXX object")) << second;
  EXPECT_EQ(statuses(saved(repo.path(), "native/calc/unit")),
            (std::map<std::string, std::string>{{"unit.adds::unit.adds", "passed"},
                                                {"unit.subtracts::unit.subtracts", "passed"}}));
}

}  // namespace
