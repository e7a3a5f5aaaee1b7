// The Maven and Gradle adapters against the real fixture builds, run by Maven and by Debian's Gradle,
// one red and one green run each. Maven runs in place (every output goes to the adapter's build
// directory); Gradle on a copy, since it keeps its project cache (`.gradle`) beside the build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/tracefile.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::TestStatus;
using korvex_test::Coverage;
using korvex_test::Fixture;
using korvex_test::fixture_request;
using korvex_test::Outcome;
using korvex_test::outcomes;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

// The order of the cases within a report is the test engine's own, so outcomes are compared as sets.
class JvmToolchain : public testing::Test {
 protected:
  // The lcov file names the fixture's own main source, and only it, with lines found and hit.
  static void expect_calc_lcov(const AdapterResponse& response, const fs::path& out, const fs::path& project) {
    ASSERT_EQ(response.coverage, std::vector<fs::path>{out / "0.lcov"});
    const std::string lcov = korvex_test::read_file(out / "0.lcov");
    const fs::path calc = project / "src/main/java/dev/korvex/fixture/Calc.java";
    EXPECT_NE(lcov.find("SF:" + calc.string() + "\n"), std::string::npos) << lcov;
    EXPECT_EQ(lcov.find("Test.java"), std::string::npos) << lcov;
    auto summary = korvex::coverage::summary_for_lcov(out / "0.lcov", {});
    ASSERT_TRUE(summary);
    // A line in each of the three methods (JaCoCo leaves the empty private constructor out); the
    // tests call add and subtract.
    EXPECT_EQ(summary->lines_found, 3u) << lcov;
    EXPECT_EQ(summary->lines_hit, 2u) << lcov;
    EXPECT_TRUE(response.diagnostics.empty());
  }

  // A request for a copy of the Gradle fixture in the test's directory.
  korvex_common::adapter::AdapterRequest gradle_request(const std::string& phase, const fs::path& out, Fixture tests) {
    fs::copy(korvex_test::fixtures_dir() / "gradle", gradle_project(), fs::copy_options::recursive);
    auto request = fixture_request("gradle", phase, "build.gradle", out, Coverage::On, tests);
    request.root = request.cwd = gradle_project();
    request.manifest = request.cwd / "build.gradle";
    return request;
  }
  fs::path gradle_project() const { return dir_ / "gradle"; }

  ScopedEnv red_unless_asked_{"KORVEX_FIXTURE_GREEN", std::nullopt};
  TempDir dir_;
};

// One run with coverage of a fixture build, and what it must leave.
struct BuildRun {
  std::string name;
  std::string adapter;  // "maven" (the fixture in place) or "gradle" (a copy)
  std::string tool;
  std::string phase;
  Fixture tests;  // a red run fails, a green one succeeds
  std::vector<Outcome> outcomes;
  std::vector<std::string> written;      // below the output directory
  std::vector<std::string> not_written;  // below the project
};

void PrintTo(const BuildRun& run, std::ostream* os) { *os << run.name; }

const std::vector<BuildRun>& build_runs() {
  static const std::vector<BuildRun> runs = {
      // Maven stops before jacoco:report when a test fails; the adapter asks for the report again.
      {"MavenUnitRedWithCoverage",
       "maven",
       "mvn",
       "unit",
       Fixture::Red,
       {{"dev.korvex.fixture.CalcTest::adds", TestStatus::Passed},
        {"dev.korvex.fixture.CalcTest::subtracts", TestStatus::Failed},
        {"dev.korvex.fixture.CalcTest::multipliesLater", TestStatus::Skipped}},
       {},
       {}},
      // Failsafe's summary lies beside the report and is not taken for one.
      {"MavenIntegrationGreenWithCoverage",
       "maven",
       "mvn",
       "integration",
       Fixture::Green,
       {{"dev.korvex.fixture.CalcIT::seesIntegrationPhase", TestStatus::Passed},
        {"dev.korvex.fixture.CalcIT::remoteTotal", TestStatus::Passed}},
       {"build/korvex-fixture-maven/failsafe-reports/failsafe-summary.xml"},
       {}},
      // Gradle stops at the failed test task, before the report; the adapter asks for the report again.
      {"GradleUnitRedWithCoverage",
       "gradle",
       "gradle",
       "unit",
       Fixture::Red,
       {{"dev.korvex.fixture.CalcTest::adds", TestStatus::Passed},
        {"dev.korvex.fixture.CalcTest::subtracts", TestStatus::Failed},
        {"dev.korvex.fixture.CalcTest::multipliesLater", TestStatus::Skipped}},
       {"coverage.stdout"},
       {}},
      // Everything the build wrote lies in the directory korvex gave it.
      {"GradleIntegrationGreenWithCoverage",
       "gradle",
       "gradle",
       "integration",
       Fixture::Green,
       {{"dev.korvex.fixture.CalcIntegrationTest::remoteTotal", TestStatus::Passed},
        {"dev.korvex.fixture.CalcIntegrationTest::roundTrip", TestStatus::Passed}},
       {"build/test-results/integrationTest"},
       {"build"}},
  };
  return runs;
}

class JvmToolchainRun : public JvmToolchain, public testing::WithParamInterface<BuildRun> {};

TEST_P(JvmToolchainRun, ReportsTestsAndCoverage) {
  const BuildRun& run = GetParam();
  KORVEX_REQUIRE_TOOL(run.tool);
  const fs::path out = dir_ / "out";
  const bool maven = run.adapter == "maven";
  const fs::path project = maven ? korvex_test::fixtures_dir() / "maven" : gradle_project();
  auto request = maven ? fixture_request("maven", run.phase, "pom.xml", out, Coverage::On, run.tests)
                       : gradle_request(run.phase, out, run.tests);

  auto response = builtins::run(run.adapter, request);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(response->success, run.tests == Fixture::Green) << korvex_test::read_file(out / "tests.stdout");
  EXPECT_THAT(outcomes(*response), testing::UnorderedElementsAreArray(run.outcomes))
      << korvex_test::read_file(out / "tests.stdout");
  for (const auto& file : run.written) EXPECT_TRUE(fs::exists(out / file)) << file;
  for (const auto& file : run.not_written) EXPECT_FALSE(fs::exists(project / file)) << file;
  expect_calc_lcov(*response, out, project);
}

INSTANTIATE_TEST_SUITE_P(Builds, JvmToolchainRun, testing::ValuesIn(build_runs()),
                         [](const testing::TestParamInfo<BuildRun>& info) { return info.param.name; });

TEST_F(JvmToolchain, MavenBuildFileThatDoesNotParseIsNamedFirst) {
  KORVEX_REQUIRE_TOOL("mvn");
  const fs::path project = dir_ / "calc";
  fs::copy(korvex_test::fixtures_dir() / "maven-plain", project, fs::copy_options::recursive);
  std::string pom = korvex_test::read_file(project / "pom.xml");
  pom.replace(pom.find("<packaging>"), 11, "<packaging><broken>");
  korvex_test::write_file(project / "pom.xml", pom);
  auto request = fixture_request("maven-plain", "unit", "pom.xml", dir_ / "out", Coverage::On, Fixture::Green);
  request.root = request.cwd = project;
  request.manifest = project / "pom.xml";

  auto response = builtins::run("maven", request);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  EXPECT_TRUE(response->tests.empty());
  ASSERT_EQ(response->diagnostics.size(), 2u) << testing::PrintToString(response->diagnostics);
  EXPECT_TRUE(response->diagnostics[0].starts_with("mvn failed with no failed test; mvn said: ")) << response->diagnostics[0];
  EXPECT_NE(response->diagnostics[0].find("Non-parseable POM " + (project / "pom.xml").string()), std::string::npos)
      << response->diagnostics[0];
  // Maven's closing advice is left out, and nothing is printed raw.
  EXPECT_EQ(response->diagnostics[0].find("re-run Maven"), std::string::npos) << response->diagnostics[0];
  EXPECT_EQ(response->diagnostics[0].find('\x1b'), std::string::npos) << response->diagnostics[0];
  EXPECT_TRUE(response->diagnostics[1].starts_with("coverage report after the failed tests did not succeed"))
      << response->diagnostics[1];
}

}  // namespace
