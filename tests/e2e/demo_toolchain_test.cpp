// `scripts/demo` (what `make demo` runs) end to end on the real toolchains: it copies examples/demo
// into a build directory, makes it a git repository with a change on top of main and runs korvex
// there. Exactly one test fails on purpose, so korvex ends with 1 and the script with 0; leaving
// the failing package out gives 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;

using korvex_test::contains;

// Every saved response of the run: the adapter directory (project/package/phase) and its result.
std::vector<std::pair<std::string, nlohmann::json>> saved_results(const fs::path& run) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  const fs::path adapters = run / "reports/adapters";
  for (const auto& entry : fs::recursive_directory_iterator(adapters)) {
    if (entry.path().filename() != "result.json") continue;
    out.emplace_back(entry.path().parent_path().lexically_relative(adapters).string(),
                     nlohmann::json::parse(read_file(entry.path()))["result"]);
  }
  return out;
}

// The demo's npm packages, which scripts/install-deps installs; the script refuses to run without.
#define REQUIRE_DEMO_PACKAGES()                                                                    \
  do {                                                                                             \
    if (!fs::is_directory(korvex_test::source_dir() / "examples/demo/web/node_modules")) {         \
      if (korvex_test::running_in_ci()) FAIL() << "demo packages missing (run scripts/install-deps)"; \
      GTEST_SKIP() << "demo packages missing (run scripts/install-deps)";                          \
    }                                                                                              \
  } while (0)

TEST(Demo, OneTestFailsOnPurposeAndTheRestPasses) {
  for (const char* tool : {"cargo", "cargo-llvm-cov", "node", "clang++", "cmake", "ctest", "llvm-profdata", "llvm-cov", "git"}) {
    KORVEX_REQUIRE_TOOL(tool);
  }
  REQUIRE_DEMO_PACKAGES();

  korvex_test::GitEnv git_env;
  TempDir build;
  fs::create_symlink(korvex_test::korvex_exe(), build / "korvex");
  const std::string env = "env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_COVERAGE -u KORVEX_SKIP_DOCKER ";
  const fs::path script = korvex_test::source_dir() / "scripts/demo";
  // The script itself chooses the LLVM tools of the Rust coverage, as for a user.
  RunResult demo = korvex_test::run_shell(env + "-u LLVM_COV -u LLVM_PROFDATA " + shell_quoted(script.string()) + " " +
                                          shell_quoted(build.path().string()));
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_FALSE(contains(demo.err, "cargo-llvm-cov not found")) << demo.err;
  EXPECT_TRUE(contains(demo.out, "korvex FAIL")) << demo.out;
  EXPECT_TRUE(contains(demo.out, "one demo test fails on purpose")) << demo.out;

  const fs::path copy = build / "demo";
  const fs::path run = korvex_test::latest_run(copy);
  EXPECT_TRUE(contains(demo.out, "demo: HTML report " + (run / "reports/index.html").string())) << demo.out;

  // Every phase of every package ran, and the one failure is the deliberate one.
  std::vector<std::string> failed;
  std::vector<std::string> directories;
  for (const auto& [directory, result] : saved_results(run)) {
    directories.push_back(directory);
    for (const auto& test : result["tests"]) {
      if (test["status"] == "failed") failed.push_back(directory + " " + test["name"].get<std::string>());
    }
    EXPECT_EQ(result["success"], directory != "web/storefront/unit") << directory << " " << result.dump();
  }
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{"checks/catalogue/functional", "native/checksum/integration",
                                                    "native/checksum/unit", "pricing/pricing/unit",
                                                    "web/storefront/unit"}));
  EXPECT_EQ(failed, std::vector<std::string>{"web/storefront/unit formatPrice groups thousands (fails on purpose)"});

  // The change on the branch is what the reports relate coverage to; the Cargo, native and Vitest
  // packages measured some.
  EXPECT_EQ(korvex_test::git_ok(copy, {"rev-parse", "--abbrev-ref", "HEAD"}), "change\n");
  const std::string changed = korvex_test::git_ok(copy, {"diff", "--name-only", "main...HEAD"});
  EXPECT_TRUE(contains(changed, "web/src/price.js")) << changed;
  EXPECT_TRUE(contains(changed, "pricing/src/lib.rs")) << changed;
  const std::string index = read_file(run / "reports/index.html");
  EXPECT_TRUE(contains(index, "web/src/price.js"));
  EXPECT_TRUE(contains(index, "native/src/checksum.cpp"));
  EXPECT_TRUE(contains(index, "pricing/src/lib.rs"));
  const std::string merged = read_file(run / "coverage/merged.lcov");
  EXPECT_TRUE(contains(merged, "SF:web/src/price.js\n")) << merged;
  EXPECT_TRUE(contains(merged, "SF:native/src/checksum.cpp\n")) << merged;
  EXPECT_TRUE(contains(merged, "SF:pricing/src/lib.rs\n")) << merged;

  // Without the failing package the run passes: by kinds, and by a filter.
  for (const char* args : {"--kinds functional", "pricing"}) {
    SCOPED_TRACE(args);
    RunResult narrowed = korvex_test::run_shell("cd " + shell_quoted(copy.string()) + " && " + env +
                                                shell_quoted(korvex_test::korvex_exe().string()) + " --no-open " + args);
    EXPECT_EQ(narrowed.status, 0) << narrowed.out << narrowed.err;
    EXPECT_TRUE(contains(narrowed.out, "korvex OK")) << narrowed.out;
  }
}

// A status other than 0 and 1 (here the parser's 2) is not the demo's expected failure.
TEST(Demo, AnyOtherStatusFailsTheScript) {
  KORVEX_REQUIRE_TOOL("git");
  REQUIRE_DEMO_PACKAGES();
  korvex_test::GitEnv git_env;
  TempDir build;
  fs::create_symlink(korvex_test::korvex_exe(), build / "korvex");
  const fs::path script = korvex_test::source_dir() / "scripts/demo";
  RunResult demo = korvex_test::run_shell(shell_quoted(script.string()) + " " + shell_quoted(build.path().string()) +
                                          " --kinds e2e");
  EXPECT_EQ(demo.status, 2) << demo.out << demo.err;
  EXPECT_TRUE(contains(demo.err, "demo: korvex ended with status 2")) << demo.err;
  EXPECT_FALSE(contains(demo.out, "fails on purpose")) << demo.out;
}

}  // namespace
