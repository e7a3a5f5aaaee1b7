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
  const std::string written = read_file(root / "test.yaml");
  EXPECT_EQ(written, korvex_test::golden_text("golden/scaffold-test.yaml", written));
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

// A configuration whose project directory or manifest was moved away is never replaced behind the
// user's back, not even under --quiet: the run ends with an error that names what is missing and
// how to regenerate the file.
TEST(InitOnly, AnOutdatedConfigurationIsAnErrorAndStaysAsWritten) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string missing;  // "{root}" stands for the root
  };
  const Case cases[] = {
      {"project directory",
       "projects:\n  api:\n    path: moved/api\n    packages:\n      api:\n        kinds: [unit]\n"
       "  web:\n    packages:\n      web:\n        manifest: web/package.json\n        runtime: node\n",
       "project `api` path `{root}/moved/api` does not exist"},
      {"manifest",
       "adapters:\n  mine:\n    command: ./mine\n"
       "projects:\n  api:\n    path: crates/api\n    packages:\n      demo-api:\n        manifest: crates/api/gone.toml\n",
       "manifest for `demo-api` not found at {root}/crates/api/gone.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    fs::copy(fixtures_dir() / "scaffold/polyglot", root.path(), fs::copy_options::recursive);
    write_file(root / "test.yaml", c.yaml);
    std::string missing = c.missing;
    missing.replace(missing.find("{root}"), 6, root.path().string());

    auto run = init_only(root.path(), "-q --no-coverage");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("korvex --force-init"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(root / "test.yaml"), c.yaml);
    EXPECT_FALSE(fs::exists(root / "test.yaml.bak"));

    // --init-only has nothing to write for a configuration that declares projects.
    auto init = init_only(root.path(), "--init-only");
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(read_file(root / "test.yaml"), c.yaml);
    EXPECT_FALSE(fs::exists(root / "test.yaml.bak"));
  }
}

}  // namespace
