// `korvex --init-only` seen from outside: test.yaml is written from the repository's manifests,
// the program says so and stops before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::fixtures_dir;
using korvex_test::read_file;
using korvex_test::TempDir;
using korvex_test::write_file;

korvex_test::RunResult init_only(const fs::path& root, const std::string& flags) {
  return korvex_test::run_shell("env KORVEX_NO_OPEN=1 '" + korvex_test::korvex_exe().string() + "' " + flags +
                                " --root '" + root.string() + "'");
}

TEST(InitOnly, ForceInitWritesTheScaffoldAndRunsNothing) {
  TempDir root;
  fs::copy(fixtures_dir() / "scaffold/polyglot", root.path(), fs::copy_options::recursive);
  write_file(root / "test.yaml", "# hand-written\nprojects: {}\n");

  auto result = init_only(root.path(), "--init-only --force-init");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("korvex: created " + root.path().string() + "/test.yaml"), std::string::npos) << result.out;
  EXPECT_EQ(read_file(root / "test.yaml"), read_file(fixtures_dir() / "golden/scaffold-test.yaml"));
  EXPECT_EQ(read_file(root / "test.yaml.bak"), "# hand-written\nprojects: {}\n");
  EXPECT_EQ(result.err, "korvex: previous test.yaml kept as test.yaml.bak\n");
  for (const char* run_place : {"target/korvex", "runs"}) EXPECT_FALSE(fs::exists(root / run_place)) << run_place;
}

// Without --force-init an existing configuration is left alone.
TEST(InitOnly, KeepsAnExistingConfiguration) {
  TempDir root;
  fs::copy(fixtures_dir() / "scaffold/polyglot", root.path(), fs::copy_options::recursive);
  const std::string own = "projects:\n  api:\n    path: crates/api\n    packages:\n      api:\n        kinds: [unit]\n";
  write_file(root / "test.yaml", own);

  auto result = init_only(root.path(), "--init-only");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(root / "test.yaml"), own);
  EXPECT_FALSE(fs::exists(root / "test.yaml.bak"));
  EXPECT_FALSE(fs::exists(root / "target/korvex"));
}

// A configuration whose project directory was moved away is outdated: it is regenerated without
// --force-init, and the program says so and names the kept file.
TEST(InitOnly, RegeneratesAnOutdatedConfiguration) {
  TempDir root;
  fs::copy(fixtures_dir() / "scaffold/polyglot", root.path(), fs::copy_options::recursive);
  const std::string outdated = "projects:\n  api:\n    path: moved/api\n    packages:\n      api:\n        kinds: [unit]\n";
  write_file(root / "test.yaml", outdated);

  auto result = init_only(root.path(), "--init-only");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "korvex: regenerated test.yaml (invalid or missing project layout)\n"
            "korvex: previous test.yaml kept as test.yaml.bak\n");
  EXPECT_EQ(read_file(root / "test.yaml"), read_file(fixtures_dir() / "golden/scaffold-test.yaml"));
  EXPECT_EQ(read_file(root / "test.yaml.bak"), outdated);
}

}  // namespace
