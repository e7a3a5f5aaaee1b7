// A first run of the built program on workspaces shaped like real ones, with the real toolchains:
// a Cargo workspace whose root is itself a package (with doc tests), and a JavaScript workspace
// whose packages find the Vitest installed once at its root, one of them with reporters of its
// own. Counts and coverage are compared with what the toolchain itself reports for the same tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::contains;
using korvex_test::copy_fixture;
using korvex_test::latest_run;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::saved;
using korvex_test::shell_quoted;
using korvex_test::statuses;
using korvex_test::TempDir;

RunResult korvex(const fs::path& root, const std::string& args, const std::string& env = "") {
  return korvex_test::run_shell("cd " + shell_quoted(root) +
                                " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_COVERAGE -u KORVEX_FIXTURE_GREEN "
                                "KORVEX_NO_OPEN=1 " + env + " " + shell_quoted(korvex_test::korvex_exe()) + " " + args);
}

// Tests by outcome, as a toolchain's summary counts them.
struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& counts, std::ostream* out) {
  *out << counts.passed << " passed, " << counts.failed << " failed, " << counts.skipped << " skipped";
}

Counts counted(const std::map<std::string, std::string>& tests) {
  Counts counts;
  for (const auto& [name, status] : tests) {
    counts.passed += status == "passed";
    counts.failed += status == "failed";
    counts.skipped += status == "skipped";
  }
  return counts;
}

// The sum of cargo's own "test result:" lines, doc tests included.
Counts cargo_own_counts(const std::string& output) {
  Counts counts;
  re2::StringPiece rest(output);
  int passed = 0;
  int failed = 0;
  int ignored = 0;
  while (RE2::FindAndConsume(&rest, R"(test result: \w+\. (\d+) passed; (\d+) failed; (\d+) ignored)", &passed, &failed,
                             &ignored)) {
    counts.passed += passed;
    counts.failed += failed;
    counts.skipped += ignored;
  }
  return counts;
}

TEST(WorkspaceShapes, CargoWorkspaceWhoseRootIsAPackageRunsEveryMemberAndItsDocTests) {
  KORVEX_REQUIRE_TOOL("cargo");
  TempDir repo;
  copy_fixture("cargo-root-package", repo.path() / "ledger");
  const fs::path root = repo / "ledger";

  // Red: a failing unit test in the root package, a failing doc test in a member.
  const RunResult run = korvex(root, "--no-coverage");
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const std::string config = read_file(root / "test.yaml");
  for (const char* package : {"ledger:", "ledger-core:", "ledger-cli:"}) {
    EXPECT_TRUE(contains(config, package)) << config;
  }

  const auto ledger = statuses(saved(root, "ledger/ledger/unit"));
  const auto core = statuses(saved(root, "crates/ledger-core/unit"));
  const auto cli = statuses(saved(root, "crates/ledger-cli/unit"));
  // The doc tests run after the package's other tests, also when one of those failed, under the
  // names cargo prints; cargo's " - should panic" is no part of a name.
  EXPECT_EQ(ledger, (std::map<std::string, std::string>{{"tests::balances", "passed"},
                                                        {"tests::balances_credits", "failed"},
                                                        {"tests::refuses_overflow", "passed"},
                                                        {"empty_ledger_balances_to_zero", "passed"},
                                                        {"src/lib.rs - balance (line 6)", "passed"}}));
  EXPECT_EQ(core.at("crates/ledger-core/src/lib.rs - subtract (line 23)"), "failed");
  EXPECT_EQ(cli, (std::map<std::string, std::string>{{"tests::parses_amounts", "passed"}}));  // no library: no doc tests
  EXPECT_FALSE(saved(root, "crates/ledger-core/unit")["success"].get<bool>());

  // Cargo's own count of the same tests. Each package runs alone (`--package`): a member whose
  // tests needed features that only the whole workspace turns on (feature unification) could
  // count a few differently; this workspace has none.
  const RunResult own = korvex_test::run_shell("cd " + shell_quoted(root) + " && CARGO_TARGET_DIR=" +
                                               shell_quoted((root / "target/korvex/cargo").string()) +
                                               " cargo test --workspace --no-fail-fast 2>/dev/null");
  EXPECT_EQ(own.status, 101) << own.out;
  Counts ours = counted(ledger);
  for (const auto& tests : {core, cli}) {
    const Counts more = counted(tests);
    ours.passed += more.passed;
    ours.failed += more.failed;
    ours.skipped += more.skipped;
  }
  EXPECT_EQ(ours, cargo_own_counts(own.out));
  EXPECT_EQ(ours, (Counts{10, 2, 0}));
}

TEST(WorkspaceShapes, CargoDocTestsRunWithoutCoverageBesideTheMeasuredTests) {
  KORVEX_REQUIRE_TOOL("cargo");
  KORVEX_REQUIRE_TOOL("cargo-llvm-cov");
  TempDir repo;
  copy_fixture("cargo-root-package", repo.path() / "ledger");
  const fs::path root = repo / "ledger";

  const RunResult run = korvex(root, "ledger-core", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto result = saved(root, "crates/ledger-core/unit");
  EXPECT_EQ(counted(statuses(result)), (Counts{6, 0, 0})) << result.dump();
  // The llvm-cov extension measures the other tests; doc tests are measured only on nightly Rust.
  const std::string lcov = read_file(latest_run(root) / "coverage/crates/ledger-core.lcov");
  EXPECT_TRUE(contains(lcov, "SF:crates/ledger-core/src/lib.rs\n")) << lcov;
}

TEST(WorkspaceShapes, JavaScriptWorkspacePackagesEachRunWithTheRootsVitest) {
  KORVEX_REQUIRE_TOOL("node");
  TempDir repo;
  const fs::path fixture = korvex_test::fixtures_dir() / "js-workspace";
  const fs::path root = repo / "shop";
  fs::create_directories(root);
  for (const char* part : {"package.json", "package-lock.json", "packages"}) {
    fs::copy(fixture / part, root / part, fs::copy_options::recursive);
  }

  // Not installed yet: each package says so, and what to run.
  const RunResult bare = korvex(root, "--no-coverage");
  EXPECT_EQ(bare.status, 1) << bare.out << bare.err;
  EXPECT_TRUE(contains(bare.err, "vitest is not installed in " + (root / "packages/calc").string() + "; run npm install"))
      << bare.err;

  fs::create_directory_symlink(fixture / "node_modules", root / "node_modules");
  const RunResult run = korvex(root, "", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // One package per workspace package that has tests of its own; neither the root nor docs.
  const std::string config = read_file(root / "test.yaml");
  EXPECT_TRUE(contains(config, "'@fixture/calc':")) << config;
  EXPECT_TRUE(contains(config, "'@fixture/format':")) << config;
  EXPECT_FALSE(contains(config, "docs")) << config;
  EXPECT_FALSE(contains(config, "korvex-fixture-js-workspace")) << config;

  const fs::path vitest = fixture / "node_modules/vitest/vitest.mjs";
  for (const char* package : {"calc", "format"}) {
    SCOPED_TRACE(package);
    const auto own = korvex_test::vitest_own_summary(root / "packages" / package, vitest);
    const std::string key = std::string("packages/@fixture/") + package;
    EXPECT_EQ(counted(statuses(saved(root, key + "/unit"))), (Counts{own.passed, own.failed, own.skipped}));
    const std::string lcov = read_file(latest_run(root) / "coverage/packages" / ("@fixture%2F" + std::string(package) + ".lcov"));
    EXPECT_TRUE(contains(lcov, "LF:" + std::to_string(own.lines_found) + "\n")) << lcov;
    EXPECT_TRUE(contains(lcov, "LH:" + std::to_string(own.lines_hit) + "\n")) << lcov;
  }
}

TEST(WorkspaceShapes, VitestConfigWithItsOwnReportersKeepsThem) {
  KORVEX_REQUIRE_TOOL("node");
  TempDir repo;
  const fs::path fixture = korvex_test::fixtures_dir() / "js-workspace";
  const fs::path root = repo / "format";
  fs::copy(fixture / "packages/format", root, fs::copy_options::recursive);
  fs::create_directory_symlink(fixture / "node_modules", root / "node_modules");
  korvex_test::write_file(root / "package.json",
                          R"({"name": "format", "type": "module", "devDependencies": {"vitest": "3.2.4"}})");

  const RunResult run = korvex(root, "--no-coverage");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(counted(statuses(saved(root, "format/format/unit"))), (Counts{2, 0, 1}));
  // The project's CI file is written as without korvex.
  EXPECT_TRUE(contains(read_file(root / "reports/junit.xml"), "formats cents"));
  EXPECT_FALSE(fs::exists(root / "reports/vitest.json"));

  // A config whose JSON reporter writes elsewhere: the failure names the line to add.
  const fs::path config = root / "vitest.config.mjs";
  std::string text = read_file(config);
  const std::string own_json = "process.env.VITEST_JSON_REPORT ?? ";
  text.erase(text.find(own_json), own_json.size());
  korvex_test::write_file(config, text);
  const RunResult elsewhere = korvex(root, "--no-coverage");
  EXPECT_EQ(elsewhere.status, 1) << elsewhere.out << elsewhere.err;
  EXPECT_TRUE(contains(elsewhere.err, config.string() + " names its own reporters, which korvex keeps: add ['json', { "
                                                        "outputFile: process.env.VITEST_JSON_REPORT }] to its test.reporters"))
      << elsewhere.err;
}

}  // namespace
