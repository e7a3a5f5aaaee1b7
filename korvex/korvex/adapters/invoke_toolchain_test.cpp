// The built-in cargo adapter started through `invoke`: the program starting itself as
// `korvex adapter cargo run` on the cargo fixture.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "korvex/adapters/invoke.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace ka = korvex::adapters;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::TestStatus;
using korvex_test::TempDir;

namespace {

// The fixture crate has a failing test, so the response reports success as false yet still lists
// every test it ran; the checks look at each test's status by name rather than at the overall
// result alone.
TEST(InvokeBuiltinToolchain, CargoAdapterAnswersForTheFixture) {
  KORVEX_REQUIRE_TOOL("cargo");
  TempDir dir;
  const fs::path fixture = korvex_test::fixtures_dir() / "cargo";
  AdapterRequest request;
  request.project = "fixtures";
  request.package = "korvex-fixture-cargo";
  request.phase = "unit";
  request.root = fixture;
  request.manifest = fixture / "Cargo.toml";
  request.cwd = fixture;
  // The output directory nests project, package and phase under the temporary directory; the
  // adapter writes request.json and adapter.stdout there, which the last two checks look for.
  request.output = dir / "adapters" / "fixtures" / "korvex-fixture-cargo" / "unit";

  auto response = ka::invoke_served_by(korvex_test::korvex_exe(), "cargo", std::nullopt, request);
  // alternate() prints the whole chain of messages, so a failed start shows its innermost reason.
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  EXPECT_FALSE(response->success);
  std::map<std::string, TestStatus> statuses;
  // A map makes the comparison independent of the order in which tests are reported; a repeated
  // name would keep only its last status.
  for (const auto& test : response->tests) statuses[test.name] = test.status;
  EXPECT_EQ(statuses, (std::map<std::string, TestStatus>{{"adds_through_the_api", TestStatus::Passed},
                                                          {"tests::adds", TestStatus::Passed},
                                                          {"tests::multiplies_later", TestStatus::Skipped},
                                                          {"tests::subtracts", TestStatus::Failed}}));
  EXPECT_TRUE(fs::exists(request.output / "request.json"));
  EXPECT_TRUE(fs::exists(request.output / "adapter.stdout"));
}

}  // namespace
