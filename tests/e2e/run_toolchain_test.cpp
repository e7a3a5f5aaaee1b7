// The default run of the built program on a real toolchain: a Vitest package with a scoped npm
// name, its coverage imported under an encoded file name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::read_file;

using korvex_test::contains;

// Needs node; the run's default adapter for a package whose runtime is node is expected to be
// Vitest, as the header line at 45 shows.
TEST(RunToolchain, ScopedNpmPackageOnVitestWithCoverage) {
  KORVEX_REQUIRE_TOOL("node");
  korvex_test::TempDir repo;
  const fs::path root = repo.path();
  const fs::path fixture = korvex_test::fixtures_dir() / "vitest";
  const fs::path web = root / "web";
  fs::create_directories(web);
  // Only the sources, tests and config are copied; node_modules is linked at 30 instead, so the
  // fixture's installed Vitest is used in place.
  for (const char* part : {"src", "test", "vitest.config.mjs"}) {
    fs::copy(fixture / part, web / part, fs::copy_options::recursive);
  }
  fs::create_directory_symlink(fixture / "node_modules", web / "node_modules");
  // The scoped name "@acme/web" keeps its slash as nested directories in the report path at 49,
  // but appears as %2F in the coverage file names at 51 and 52.
  korvex_test::write_file(web / "package.json", R"({"name": "@acme/web", "private": true, "type": "module"})");
  korvex_test::write_file(root / "test.yaml", R"(projects:
  web:
    packages:
      '@acme/web':
        runtime: node
        kinds: [unit]
        manifest: web/package.json
)");

  // The program runs from root with no arguments, and any inherited KORVEX_WORKSPACE_ROOT is
  // removed for this run only.
  const auto run = korvex_test::run_shell("cd " + korvex_test::shell_quoted(root) +
                                          " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 KORVEX_FIXTURE_GREEN=1 " +
                                          korvex_test::shell_quoted(korvex_test::korvex_exe()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "==> web/@acme/web/unit (vitest)\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;

  const fs::path dir = korvex_test::latest_run(root);
  const auto saved = nlohmann::json::parse(read_file(dir / "reports/adapters/web/@acme/web/unit/result.json"));
  EXPECT_EQ(saved["result"]["success"], true);
  // In the per-kind, per-package and merged coverage, the source path is relative to the
  // repository root (web/src/calc.js), not to the package directory.
  EXPECT_TRUE(contains(read_file(dir / "coverage/web/unit/@acme%2Fweb.lcov"), "SF:web/src/calc.js\n"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/web/@acme%2Fweb.lcov"), "SF:web/src/calc.js\n"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/merged.lcov"), "SF:web/src/calc.js\n"));
}

}  // namespace
