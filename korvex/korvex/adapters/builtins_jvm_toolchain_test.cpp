// The Maven and Gradle adapters against the real fixture builds (Maven itself; the Gradle fixture's
// ./gradlew stand-in), one red and one green run each. Both run in place: every output goes to
// the adapter's build directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/coverage.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::TestStatus;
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
  static void expect_calc_lcov(const AdapterResponse& response, const fs::path& out, const std::string& fixture) {
    ASSERT_EQ(response.coverage, std::vector<fs::path>{out / "0.lcov"});
    const std::string lcov = korvex_test::read_file(out / "0.lcov");
    const fs::path calc = korvex_test::fixtures_dir() / fixture / "src/main/java/dev/korvex/fixture/Calc.java";
    EXPECT_NE(lcov.find("SF:" + calc.string() + "\n"), std::string::npos) << lcov;
    EXPECT_EQ(lcov.find("Test.java"), std::string::npos) << lcov;
    auto summary = korvex::coverage::summary_for_lcov(out / "0.lcov", {});
    ASSERT_TRUE(summary);
    EXPECT_GT(summary->lines_hit, 0u) << lcov;
    EXPECT_GT(summary->lines_found, summary->lines_hit) << lcov;  // Calc.unused never runs
    EXPECT_TRUE(response.diagnostics.empty());
  }

  ScopedEnv red_unless_asked_{"KORVEX_FIXTURE_GREEN", std::nullopt};
  TempDir dir_;
};

TEST_F(JvmToolchain, MavenUnitRedWithCoverage) {
  KORVEX_REQUIRE_TOOL("mvn");
  const fs::path out = dir_ / "out";
  auto response = builtins::run("maven", fixture_request("maven", "unit", "pom.xml", out, true, false));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  EXPECT_THAT(outcomes(*response), testing::UnorderedElementsAreArray(std::vector<Outcome>{
                  {"dev.korvex.fixture.CalcTest::adds", TestStatus::Passed},
                  {"dev.korvex.fixture.CalcTest::subtracts", TestStatus::Failed},
                  {"dev.korvex.fixture.CalcTest::multipliesLater", TestStatus::Skipped},
              }))
      << korvex_test::read_file(out / "tests.stdout");
  // Maven stops before jacoco:report when a test fails; the adapter asks for the report again.
  expect_calc_lcov(*response, out, "maven");
}

TEST_F(JvmToolchain, MavenIntegrationGreenWithCoverage) {
  KORVEX_REQUIRE_TOOL("mvn");
  const fs::path out = dir_ / "out";
  auto response = builtins::run("maven", fixture_request("maven", "integration", "pom.xml", out, true, true));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_TRUE(response->success) << korvex_test::read_file(out / "tests.stdout");
  // Failsafe's summary lies beside the report and is not taken for one.
  EXPECT_TRUE(fs::exists(out / "build/failsafe-reports/failsafe-summary.xml"));
  EXPECT_THAT(outcomes(*response), testing::UnorderedElementsAreArray(std::vector<Outcome>{
                  {"dev.korvex.fixture.CalcIT::seesIntegrationPhase", TestStatus::Passed},
                  {"dev.korvex.fixture.CalcIT::remoteTotal", TestStatus::Passed},
              }));
  expect_calc_lcov(*response, out, "maven");
}

TEST_F(JvmToolchain, GradleUnitRedWithCoverage) {
  KORVEX_REQUIRE_TOOL("java");
  const fs::path out = dir_ / "out";
  auto response = builtins::run("gradle", fixture_request("gradle", "unit", "settings.gradle", out, true, false));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  EXPECT_THAT(outcomes(*response), testing::UnorderedElementsAreArray(std::vector<Outcome>{
                  {"dev.korvex.fixture.CalcTest::adds()", TestStatus::Passed},
                  {"dev.korvex.fixture.CalcTest::subtracts()", TestStatus::Failed},
                  {"dev.korvex.fixture.CalcTest::multipliesLater()", TestStatus::Skipped},
              }))
      << korvex_test::read_file(out / "tests.stdout");
  expect_calc_lcov(*response, out, "gradle");
}

TEST_F(JvmToolchain, GradleIntegrationGreenWithCoverage) {
  KORVEX_REQUIRE_TOOL("java");
  const fs::path out = dir_ / "out";
  auto response = builtins::run("gradle", fixture_request("gradle", "integration", "settings.gradle", out, true, true));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_TRUE(response->success) << korvex_test::read_file(out / "tests.stdout");
  EXPECT_THAT(outcomes(*response), testing::UnorderedElementsAreArray(std::vector<Outcome>{
                  {"dev.korvex.fixture.CalcIntegrationTest::remoteTotal()", TestStatus::Passed},
                  {"dev.korvex.fixture.CalcIntegrationTest::roundTrip()", TestStatus::Passed},
              }));
  expect_calc_lcov(*response, out, "gradle");
}

}  // namespace
