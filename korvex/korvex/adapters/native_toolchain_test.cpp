// The cmake adapter on the real fixture with CMake, clang, CTest and the LLVM tools. The fixture is
// copied below folders named `usr` and `tests`, which the export must not take for system headers
// or the project's own tests.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "korvex/adapters/builtins.hpp"
#include "korvex/tracefile.hpp"
#include "korvex_common/adapter.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::TestStatus;
using korvex_common::error::Result;
using korvex_test::Coverage;
using korvex_test::Fixture;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

// Keys each test's status by its name, so the expectations below compare as maps regardless of the
// order of response.tests; a repeated name keeps the last status.
std::map<std::string, TestStatus> statuses(const AdapterResponse& response) {
  std::map<std::string, TestStatus> out;
  for (const auto& test : response.tests) out[test.name] = test.status;
  return out;
}

// gtest constructs a new fixture for each test, so dir_ and the fixture copy inside it are fresh
// every time.
class NativeToolchain : public ::testing::Test {
 protected:
  void SetUp() override {
    // fs::copy with copy_options::recursive creates the target directory but not its parents, so
    // dir_/usr/tests must exist first.
    fs::create_directories(project().parent_path());
    fs::copy(korvex_test::fixtures_dir() / "cmake", project(), fs::copy_options::recursive);
  }

  fs::path project() const { return dir_ / "usr" / "tests" / "native"; }

  // The phase doubles as the CTest label the run selects and as the last directory of the output,
  // so two phases run in one test write separate reports; Red leaves env empty, which the fixture
  // answers with a failing subtracts test.
  AdapterRequest request(const std::string& phase, Coverage coverage, Fixture tests) const {
    AdapterRequest r;
    r.project = "native";
    r.package = "calc";
    r.phase = phase;
    r.root = project();
    r.manifest = project() / "CMakeLists.txt";
    r.cwd = project();
    r.output = dir_ / "reports" / "adapters" / "native" / "calc" / phase;
    r.coverage = coverage == Coverage::On;
    if (tests == Fixture::Green) r.env["KORVEX_FIXTURE_GREEN"] = "1";
    return r;
  }

  // Through the dispatcher, which creates the output directory and adds the phase variables.
  static Result<AdapterResponse> run(const AdapterRequest& r) { return builtins::run("cmake", r); }

  TempDir dir_;
  // request never sets these in the process environment; KORVEX_FIXTURE_GREEN reaches a run only
  // through r.env.
  ScopedEnv green_{"KORVEX_FIXTURE_GREEN", std::nullopt};
  ScopedEnv profile_{"LLVM_PROFILE_FILE", std::nullopt};
};

// The coverage runs need all six tools; ProjectThatIgnoresTheCoverageSwitchIsToldSo asks only for
// cmake, ctest and clang.
#define REQUIRE_NATIVE_TOOLS()             \
  KORVEX_REQUIRE_TOOL("cmake");            \
  KORVEX_REQUIRE_TOOL("ctest");            \
  KORVEX_REQUIRE_TOOL("clang");            \
  KORVEX_REQUIRE_TOOL("clang++");          \
  KORVEX_REQUIRE_TOOL("llvm-profdata");    \
  KORVEX_REQUIRE_TOOL("llvm-cov")

// A red run must still report both tests and produce coverage: the failing test makes success
// false without losing the lcov, the profdata or the build tree.
TEST_F(NativeToolchain, RedUnitRunWithCoverage) {
  REQUIRE_NATIVE_TOOLS();
  AdapterRequest r = request("unit", Coverage::On, Fixture::Red);
  auto response = run(r);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();

  EXPECT_FALSE(response->success);
  // Names appear as "x::x" with the same text on both sides, and the map must match exactly, so an
  // extra or a missing test fails.
  EXPECT_EQ(statuses(*response), (std::map<std::string, TestStatus>{{"unit.adds::unit.adds", TestStatus::Passed},
                                                                    {"unit.subtracts::unit.subtracts", TestStatus::Failed}}));
  ASSERT_EQ(response->coverage, std::vector<fs::path>{r.output / "coverage.lcov"});
  std::string lcov = korvex_test::read_file(r.output / "coverage.lcov");
  // The SF: line must carry the full path under usr/tests and end at the newline, so a truncated
  // or relative path fails the find.
  EXPECT_NE(lcov.find("SF:" + (project() / "src" / "calc.cpp").string() + "\n"), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("DA:"), std::string::npos) << lcov;
  // The test program's own source must be left out of the report.
  EXPECT_EQ(lcov.find("native_tests.cpp"), std::string::npos) << lcov;
  auto summary = korvex::coverage::summary_for_lcov(r.output / "coverage.lcov", {});
  ASSERT_TRUE(summary);
  EXPECT_GT(summary->lines_hit, 0u);
  EXPECT_GT(summary->lines_found, summary->lines_hit);  // calc::unused never runs
  EXPECT_TRUE(fs::exists(r.output / "coverage.profdata"));
  // The build tree lives under the phase's output directory, and the native-tests executable is
  // expected there.
  EXPECT_TRUE(fs::exists(r.output / "build" / "native-tests"));
}

TEST_F(NativeToolchain, GreenIntegrationRunAndAPhaseWithoutTests) {
  REQUIRE_NATIVE_TOOLS();
  AdapterRequest r = request("integration", Coverage::Off, Fixture::Green);
  auto response = run(r);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  EXPECT_TRUE(response->success);
  EXPECT_EQ(statuses(*response),
            (std::map<std::string, TestStatus>{{"integration.remote_total::integration.remote_total", TestStatus::Passed},
                                               {"integration.round_trip::integration.round_trip", TestStatus::Passed}}));
  EXPECT_TRUE(response->coverage.empty());
  // Coverage::Off reaches CMake as KORVEX_COVERAGE set to OFF in the build's cache.
  EXPECT_NE(korvex_test::read_file(r.output / "build" / "CMakeCache.txt").find("KORVEX_COVERAGE:BOOL=OFF"),
            std::string::npos);

  // No test carries this label: CTest fails by --no-tests=error but still writes an empty report.
  AdapterRequest none = request("functional", Coverage::Off, Fixture::Green);
  // Same project, new phase: output goes to .../calc/functional, so the integration results above
  // stay untouched.
  auto empty = run(none);
  ASSERT_TRUE(empty.has_value()) << empty.error().alternate();
  EXPECT_FALSE(empty->success);
  EXPECT_TRUE(empty->tests.empty());
}

TEST_F(NativeToolchain, ProjectThatIgnoresTheCoverageSwitchIsToldSo) {
  KORVEX_REQUIRE_TOOL("cmake");
  KORVEX_REQUIRE_TOOL("ctest");
  KORVEX_REQUIRE_TOOL("clang");
  // A labelled test, but no KORVEX_COVERAGE: the tests run uninstrumented and leave no profile.
  const fs::path plain = dir_ / "plain";
  fs::copy(korvex_test::fixtures_dir() / "cmake-plain", plain, fs::copy_options::recursive);
  std::string lists = korvex_test::read_file(plain / "CMakeLists.txt");
  // Appending the label makes checksum_of_abc the one test the unit phase selects.
  korvex_test::write_file(plain / "CMakeLists.txt", lists + "set_tests_properties(checksum_of_abc PROPERTIES LABELS unit)\n");
  AdapterRequest r = request("unit", Coverage::On, Fixture::Green);
  // Root, cwd and manifest point at the plain copy, while output stays under
  // dir_/reports/.../unit.
  r.root = r.cwd = plain;
  r.manifest = plain / "CMakeLists.txt";
  auto response = run(r);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  // The test still counts; the package fails on the missing coverage.
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->tests.size(), 1u);
  // Exactly one diagnostic, and it must quote cmake's unused-variable warning naming
  // KORVEX_COVERAGE as the reason no profile appeared.
  ASSERT_EQ(response->diagnostics.size(), 1u);
  const std::string why = response->diagnostics[0];
  EXPECT_TRUE(why.starts_with("native coverage profiles missing: ")) << why;
  EXPECT_NE(why.find("cmake said: "), std::string::npos) << why;
  EXPECT_NE(why.find("Manually-specified variables were not used by the project"), std::string::npos) << why;
  EXPECT_NE(why.find("KORVEX_COVERAGE"), std::string::npos) << why;
}

// The same green unit run, but through the korvex executable: the request goes in as JSON on
// standard input and the response is parsed from standard output.
TEST_F(NativeToolchain, GreenUnitRunThroughTheAdapterSubcommand) {
  REQUIRE_NATIVE_TOOLS();
  AdapterRequest r = request("unit", Coverage::On, Fixture::Green);
  auto json = korvex_common::adapter::write_request(r);
  ASSERT_TRUE(json.has_value()) << json.error().alternate();
  korvex_test::write_file(dir_ / "request.json", *json);

  auto result = korvex_test::run_shell("'" + korvex_test::korvex_exe().string() + "' adapter cmake run < '" +
                                       (dir_ / "request.json").string() + "'");
  // Exit status 0 is required before the output is read as a response.
  ASSERT_EQ(result.status, 0) << result.err;
  auto response = korvex_common::adapter::read_response(result.out);
  ASSERT_TRUE(response.has_value()) << response.error().alternate() << "\n" << result.out;
  EXPECT_TRUE(response->success) << result.out;
  // A green run with coverage on must leave no diagnostics at all.
  EXPECT_TRUE(response->diagnostics.empty()) << result.out;
  EXPECT_EQ(statuses(*response), (std::map<std::string, TestStatus>{{"unit.adds::unit.adds", TestStatus::Passed},
                                                                    {"unit.subtracts::unit.subtracts", TestStatus::Passed}}));
  ASSERT_EQ(response->coverage, std::vector<fs::path>{r.output / "coverage.lcov"});
  std::string lcov = korvex_test::read_file(r.output / "coverage.lcov");
  EXPECT_NE(lcov.find("SF:" + (project() / "src" / "calc.cpp").string() + "\n"), std::string::npos) << lcov;
}

}  // namespace
