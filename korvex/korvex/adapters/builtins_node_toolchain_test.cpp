// The Vitest and Playwright adapters against the real fixture projects (run in place, since their
// node_modules are there), red and green.
#include <gtest/gtest.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/paths.hpp"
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

// Each test gets its own temp directory for outputs and holds KORVEX_FIXTURE_GREEN unset while it
// runs, so the fixture argument given to fixture_request alone decides whether the project runs
// red or green.
class NodeToolchain : public testing::Test {
 protected:
  ScopedEnv red_unless_asked_{"KORVEX_FIXTURE_GREEN", std::nullopt};
  TempDir dir_;
};

// A red run is still a successful adapter call: the response exists, and only its success flag is
// false, because Vitest exits non-zero on the failing test.
TEST_F(NodeToolchain, VitestRedWithCoverage) {
  KORVEX_REQUIRE_TOOL("node");
  const fs::path out = dir_ / "out";
  auto response =
      builtins::run("vitest", fixture_request("vitest", "unit", "package.json", out, Coverage::On, Fixture::Red));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  // The outcomes pin the report's order and the skipped test too; on a mismatch the runner's
  // captured stdout is printed to show why.
  EXPECT_EQ(outcomes(*response), (std::vector<Outcome>{{"calc adds two numbers", TestStatus::Passed},
                                                       {"calc subtracts two numbers", TestStatus::Failed},
                                                       {"calc multiplies later", TestStatus::Skipped}}))
      << korvex_test::read_file(out / "tests.stdout");
  // Exactly one .info file is expected under out/coverage: the lcov.info written through the
  // --coverage.reporter=lcov and --coverage.reportsDirectory flags the adapter appends.
  ASSERT_EQ(response->coverage, std::vector<fs::path>{out / "coverage/lcov.info"});
  const std::string lcov = korvex_test::read_file(response->coverage[0]);
  // The LCOV must name the source under test and must not mention the test file.
  EXPECT_NE(lcov.find("SF:src/calc.js\n"), std::string::npos) << lcov;
  EXPECT_EQ(lcov.find("calc.test.js"), std::string::npos) << lcov;
}

TEST_F(NodeToolchain, VitestGreen) {
  KORVEX_REQUIRE_TOOL("node");
  const fs::path out = dir_ / "out";
  auto request = fixture_request("vitest", "unit", "package.json", out, Coverage::Off, Fixture::Green);
  // The user's own --coverage goes when coverage is off.
  request.args = {"vitest", "run", "--coverage"};
  auto response = builtins::run("vitest", request);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_TRUE(response->success) << korvex_test::read_file(out / "tests.stdout");
  EXPECT_EQ(outcomes(*response), (std::vector<Outcome>{{"calc adds two numbers", TestStatus::Passed},
                                                       {"calc subtracts two numbers", TestStatus::Passed},
                                                       {"calc multiplies later", TestStatus::Skipped}}));
  // With coverage off, VITEST_COVERAGE_DIR is never set and no coverage flags are added, so the
  // directory is not even created.
  EXPECT_TRUE(response->coverage.empty());
  EXPECT_FALSE(fs::exists(out / "coverage"));
}

TEST_F(NodeToolchain, WhyNoReportWasWrittenIsSaid) {
  KORVEX_REQUIRE_TOOL("node");
  // A coverage provider whose package the project lacks: Vitest names it, and so does the error.
  auto vitest = fixture_request("vitest", "unit", "package.json", dir_ / "vitest", Coverage::On, Fixture::Green);
  // A --coverage.* option is already present, so the adapter appends --coverage.enabled instead of
  // a bare --coverage that would reset it; Vitest then fails to load the istanbul provider and
  // writes no report.
  vitest.args = {"--coverage.provider=istanbul"};
  auto missing = builtins::run("vitest", vitest);
  ASSERT_FALSE(missing);
  const std::string provider = missing.error().alternate();
  EXPECT_EQ(missing.error().message(), "runner did not write its JSON report");
  EXPECT_NE(provider.find("Cannot find dependency '@vitest/coverage-istanbul'"), std::string::npos) << provider;
  // missing_dependency reads the package name out of the log tail, and without_report turns it
  // into the install hint.
  EXPECT_NE(provider.find("install the package @vitest/coverage-istanbul"), std::string::npos) << provider;

  // An option Playwright does not know.
  auto playwright =
      fixture_request("playwright", "ui", "package.json", dir_ / "playwright", Coverage::Off, Fixture::Green);
  // Playwright rejects the option before running anything, so results.json is never written and
  // the error carries Playwright's own complaint from the log tail.
  playwright.args = {"--no-such-option"};
  auto unknown = builtins::run("playwright", playwright);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "runner did not write its JSON report");
  EXPECT_NE(unknown.error().alternate().find("unknown option '--no-such-option'"), std::string::npos)
      << unknown.error().alternate();
}

// Chromium must be present as well as node; red and green write to separate output directories so
// that one run's attachments and report cannot satisfy the other.
TEST_F(NodeToolchain, PlaywrightRedAndGreen) {
  KORVEX_REQUIRE_TOOL("node");
  KORVEX_REQUIRE_TOOL("chromium");
  // Test names have the form file:line:title [project].
  const std::string greeting = "tests/page.spec.js:6:shows the greeting [chromium]";
  const std::string items = "tests/page.spec.js:14:counts the items [chromium]";
  for (bool green : {false, true}) {
    SCOPED_TRACE(green ? "green" : "red");
    const fs::path out = dir_ / (green ? "green" : "red");
    auto response = builtins::run("playwright", fixture_request("playwright", "unit", "package.json", out, Coverage::Off,
                                                                green ? Fixture::Green : Fixture::Red));
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_EQ(response->success, green) << korvex_test::read_file(out / "tests.stdout");
    EXPECT_EQ(outcomes(*response), (std::vector<Outcome>{{greeting, TestStatus::Passed},
                                                         {items, green ? TestStatus::Passed : TestStatus::Failed}}));
    ASSERT_FALSE(response->tests.empty());
    const auto& shots = response->tests[0].attachments;
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].name, "screenshot");
    EXPECT_EQ(shots[0].media_type, "image/png");
    // The screenshot must sit below out/attachments, the directory passed to Playwright with
    // --output.
    EXPECT_TRUE(korvex_common::paths::starts_with(shots[0].path, out / "attachments")) << shots[0].path;
    EXPECT_TRUE(fs::is_regular_file(shots[0].path)) << shots[0].path;
    // Playwright is never given coverage flags, so no coverage files come back.
    EXPECT_TRUE(response->coverage.empty());
  }
}

}  // namespace
