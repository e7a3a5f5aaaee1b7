// The kept build directory of a Maven package under runs of one repository at the same time, and
// under links planted on its way: a Maven wrapper stand-in (tests/fixtures/fakes/maven-by-run)
// that keeps the README's contract, writes one report named by its run and takes a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::contains;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_file;

const std::string WAITING = "waiting for the build directory of jvm/calc, in use by another korvex run";

// A repository with the package jvm/calc in the given phases, built by the stand-in wrapper.
void make_repo(const fs::path& root, const std::string& kinds) {
  const fs::path fixture = korvex_test::fixtures_dir() / "fakes/maven-by-run";
  fs::create_directories(root / "calc");
  for (const char* file : {"mvnw", "pom.xml"}) fs::copy(fixture / file, root / "calc" / file);
  write_file(root / "test.yaml", R"(projects:
  jvm:
    path: calc
    packages:
      calc:
        adapter: maven
        manifest: calc/pom.xml
        kinds: [)" + kinds + R"(]
)");
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Test name to status in a saved result.
std::map<std::string, std::string> statuses(const fs::path& result) {
  std::map<std::string, std::string> out;
  const auto saved = nlohmann::json::parse(read_file(result));
  for (const auto& test : saved["result"]["tests"]) out[test["name"]] = test["status"];
  return out;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeptBuildDir, RunsAtTheSameTimeEachReportTheirOwnTest) {
  TempDir repo;
  make_repo(repo.path(), "unit");
  const fs::path runs = repo / "target/korvex/runs";
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<RunResult> ran = korvex_test::run_korvex_together(
        repo.path(),
        {"KORVEX_FAKE_RUN=Passes KORVEX_FAKE_SECONDS=3", "KORVEX_FAKE_RUN=Fails KORVEX_FAKE_FAIL=1 KORVEX_FAKE_SECONDS=3"},
        "--no-coverage --no-html");
    EXPECT_EQ(ran[0].status, 0) << ran[0].out << ran[0].err;
    EXPECT_EQ(ran[1].status, 1) << ran[1].out << ran[1].err;
    // The run that came second waited, and said so once.
    EXPECT_EQ(count_of(ran[0].out + ran[1].out, WAITING + "\n"), 1u) << ran[0].out << "\n---\n" << ran[1].out;
  }

  // Each run directory holds the report of its own run and nothing of the other's.
  std::map<std::string, int> runs_by_test;
  for (const auto& run : entries(runs)) {
    EXPECT_TRUE(RE2::FullMatch(run.string(), R"(\d{8}-\d{6}-[0-9a-f]{6})")) << run;
    const auto tests = statuses(runs / run / "reports/adapters/jvm/calc/unit/result.json");
    ASSERT_EQ(tests.size(), 1u) << run;
    // The stand-in names its test class after the run, and the test too.
    const auto& [test, status] = *tests.begin();
    const std::string name = test.substr(test.rfind(':') + 1);
    EXPECT_EQ(test, "dev.korvex.fixture." + name + "::" + name);
    EXPECT_EQ(status, name == "Passes" ? "passed" : "failed") << run;
    const fs::path reports = runs / run / "reports/adapters/jvm/calc/unit/surefire-reports";
    EXPECT_TRUE(fs::is_regular_file(reports / ("TEST-" + name + ".xml"))) << run;
    ++runs_by_test[name];
  }
  EXPECT_EQ(runs_by_test, (std::map<std::string, int>{{"Fails", ROUNDS}, {"Passes", ROUNDS}}));
  // The build directory lies beside the runs, which hold runs alone.
  EXPECT_TRUE(fs::is_directory(repo / "target/korvex/builds/jvm/calc/surefire-reports"));
}

TEST(KeptBuildDir, EachPhaseKeepsItsReportsInTheRun) {
  TempDir repo;
  make_repo(repo.path(), "unit, integration");
  const RunResult run = korvex_test::run_shell("cd " + shell_quoted(repo.path()) +
                                               " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 KORVEX_FAKE_RUN=Own "
                                               "KORVEX_FAKE_SECONDS=0 " +
                                               shell_quoted(korvex_test::korvex_exe()) + " --no-coverage --no-html");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, WAITING)) << run.out;
  const fs::path adapters = korvex_test::latest_run(repo.path()) / "reports/adapters/jvm/calc";
  EXPECT_TRUE(fs::is_regular_file(adapters / "unit/surefire-reports/TEST-Own.xml"));
  EXPECT_TRUE(fs::is_regular_file(adapters / "integration/failsafe-reports/TEST-Own.xml"));
  // The integration phase cleared the unit phase's report from the build directory.
  EXPECT_FALSE(fs::exists(repo / "target/korvex/builds/jvm/calc/surefire-reports/TEST-Own.xml"));
}

TEST(KeptBuildDir, LinkOnTheWayFailsThePackageAndNothingBehindItIsTouched) {
  for (const char* linked : {"builds", "builds/jvm", "builds/jvm/calc"}) {
    SCOPED_TRACE(linked);
    TempDir repo;
    make_repo(repo.path(), "unit");
    // A folder of the user's, shaped like a build directory at each depth.
    const fs::path users = repo / "users";
    const std::vector<std::string> files = {
        "jvm/calc/surefire-reports/TEST-Old.xml", "calc/surefire-reports/TEST-Old.xml", "surefire-reports/TEST-Old.xml",
        "jvm/calc/jacoco.exec", "calc/jacoco.exec", "jacoco.exec"};
    for (const auto& file : files) write_file(users / file, "<users/>");
    const fs::path link = repo / "target/korvex" / linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(users, link);

    const RunResult run = korvex_test::run_shell(
        "cd " + shell_quoted(repo.path()) + " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 KORVEX_FAKE_RUN=New " +
        shell_quoted(korvex_test::korvex_exe()) + " --no-coverage --no-html");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string message = link.string() + " is a symbolic link; korvex keeps its build directories itself";
    EXPECT_TRUE(contains(run.err, "failed: " + message)) << run.err;
    for (const auto& file : files) EXPECT_EQ(read_file(users / file), "<users/>") << file;
    // The build never ran, and left nothing behind the link.
    const fs::path adapter = korvex_test::latest_run(repo.path()) / "reports/adapters/jvm/calc/unit";
    EXPECT_FALSE(fs::exists(adapter / "tests.stdout"));
    EXPECT_EQ(statuses(adapter / "result.json").count("dev.korvex.fixture.New::New"), 0u);
    for (const auto& dir : {users, users / "jvm/calc", users / "calc"}) {
      EXPECT_FALSE(fs::exists(dir / ".korvex.lock")) << dir;
      EXPECT_FALSE(fs::exists(dir / "surefire-reports/TEST-New.xml")) << dir;
    }
  }
}

}  // namespace
