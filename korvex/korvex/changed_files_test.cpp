/*
 * Tests the git_diff functions that map a workspace's changed files onto project groups. The unit
 * tests cover four steps: deriving path prefixes for a group from its config and member manifests,
 * picking a module path by the longest matching prefix, recognising instrumentable sources by
 * extension, and widening a changed-file list with lcov records. The fixture test builds real git
 * repositories, one nested inside the other, and runs the whole diff. Helpers build configs and
 * members inline. The local changed_files keeps only groups with at least one file, so expected
 * maps omit groups with no changes.
 */
#include "korvex/git_diff.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvex::git_diff {
namespace {

using korvex::discover::WorkspaceMember;
using korvex_core::config::PackageConfig;
using korvex_core::config::ProjectConfig;
using korvex_test::git_commit_all;
using korvex_test::git_init;
using korvex_test::git_ok;
using korvex_test::write_file;
using Names = std::vector<std::string>;

// Gives each named package a default PackageConfig, so only the package names and the project path
// matter to the prefix logic.
ProjectConfig project_with(std::optional<std::string> path, const Names& packages) {
  ProjectConfig project;
  project.path = std::move(path);
  for (const auto& name : packages) project.packages.emplace(name, PackageConfig{});
  return project;
}

WorkspaceMember member(std::string name, fs::path manifest, std::string project) {
  return {.name = std::move(name), .manifest = std::move(manifest), .project = std::move(project)};
}

// The groups with changed files, by id.
korvex_common::error::Result<ChangedFiles> changed_files(const fs::path& root, const std::vector<ProjectGroup>& groups,
                                                          const KorvexConfig& config) {
  KORVEX_TRY_ASSIGN(ChangesByProject changes, changes_by_project(root, groups, config));
  ChangedFiles files;
  for (auto& [id, project] : changes) {
    // Groups whose diff is empty are dropped here, which is why the second run of the
    // nested-repository test expects the "web" entry to disappear entirely.
    if (!project.files.empty()) files.emplace(id, std::move(project.files));
  }
  return files;
}

TEST(PackagePrefixes, FromConfiguredPackagesMembersAndTheId) {
  KorvexConfig config;
  config.projects.emplace("shop", project_with(".", {"web", "api"}));
  config.projects.emplace("svc", project_with("services/", {"billing"}));
  config.projects.emplace("bare", ProjectConfig{});
  const fs::path root = "/ws";

  ProjectGroup shop{"shop", {member("api", "crates/api/Cargo.toml", "shop")}};
  // For "shop" the prefixes are the configured package names under path "." plus the directory of
  // the member manifest crates/api/Cargo.toml, returned in sorted order.
  EXPECT_EQ(package_prefixes(root, config, shop), (Names{"api/", "crates/api/", "web/"}));
  // The configured path "services/" is joined with the package name "billing", and a trailing
  // slash is added.
  EXPECT_EQ(package_prefixes(root, config, ProjectGroup{"svc", {}}), Names{"services/billing/"});
  // With no packages configured, the prefix falls back to the group id plus a slash, and the same
  // happens when the id has no config at all.
  EXPECT_EQ(package_prefixes(root, config, ProjectGroup{"bare", {}}), Names{"bare/"});
  EXPECT_EQ(package_prefixes(root, config, ProjectGroup{"unconfigured", {}}), Names{"unconfigured/"});
  // A manifest in the root itself covers the whole project.
  ProjectGroup single{"single", {member("single", "Cargo.toml", "single")}};
  EXPECT_EQ(package_prefixes(root, config, single), (Names{"", "single/"}));

  // The configured path is appended to the root as given, without normalising, so "." stays in the
  // result; with no path the group id is used as the directory.
  EXPECT_EQ(project_root(root, config, shop), fs::path("/ws/."));
  EXPECT_EQ(project_root(root, config, ProjectGroup{"bare", {}}), fs::path("/ws/bare"));
}

// The longest matching prefix, minus its trailing slash, is the module. When only the empty prefix
// matches, the module is the first two path components, or the whole path when it has fewer. A
// leading "./" is ignored.
TEST(ModulePath, LongestPrefixElseTwoComponents) {
  const Names prefixes{"", "crates/", "crates/api/"};
  struct Case {
    const char* path;
    const char* module;
  };
  const Case cases[] = {
      {"crates/api/src/lib.rs", "crates/api"}, {"./crates/api/src/lib.rs", "crates/api"}, {"crates/web/x.rs", "crates"},
      {"docs/guide/intro.md", "docs/guide"},   {"README.md", "README.md"},               {"a/b.rs", "a/b.rs"},
  };
  // Streaming the path into the assertion names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(module_path_for_file(c.path, prefixes), c.module) << c.path;
  // On equal lengths the earlier prefix wins.
  EXPECT_EQ(module_path_for_file("app/x.rs", {"app/", "app//"}), "app");
}

// Matching is by last extension and is case-sensitive: "lib.RS" and "build.gradle.kts" are
// rejected, while ".kt" and ".rs" are accepted.
TEST(InstrumentableSources, ByExtension) {
  for (const char* yes : {"src/main.rs", "app/ui/Button.tsx", "Main.java", "x.vue", "a.kt", "b.jsx", "c.js", "d.ts"}) {
    EXPECT_TRUE(is_instrumentable_source_path(yes)) << yes;
  }
  for (const char* no : {"Cargo.toml", "web/package.json", "README.md", "src/lib.RS", "build.gradle.kts"}) {
    EXPECT_FALSE(is_instrumentable_source_path(no)) << no;
  }
}

TEST(WidenWithLcovSources, OnlyMeasuredSourcesUnderAPrefix) {
  auto record = [](std::string path, std::uint64_t found) {
    return coverage::FileCoverage{.path = std::move(path), .lines_hit = 0, .lines_found = found};
  };
  const std::vector<coverage::FileCoverage> records{
      record("api\\src\\handler.rs", 4), record("api/src/zero.rs", 0), record("other/src/x.rs", 9),
      record("api/Cargo.toml", 3),       record("api/src/lib.rs", 2),
  };
  EXPECT_EQ(expand_changed_with_lcov_sources({"api/src/lib.rs", "api/README.md"}, records, {"api/"}),
            (Names{"api/README.md", "api/src/handler.rs", "api/src/lib.rs"}));
}

class ChangedFilesOfGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEX_REQUIRE_TOOL("git");
    // The temporary directory is canonicalised so symlinks in its path are resolved before the
    // workspace root is built from it.
    ws_ = fs::canonical(tmp_.path()) / "ws";
    config_.root = ws_;
    config_.config_path = ws_ / "test.yaml";
  }
  korvex_test::GitEnv git_env_;
  korvex_test::TempDir tmp_;
  fs::path ws_;
  KorvexConfig config_;
};

// Two histories are set up. The outer repository's feature branch changes src/main.rs and adds
// tools/web/index.ts. The nested repository at tools/web has a commit on its base branch and then
// a feature branch that adds app.ts. "app" must see only src/main.rs, and "web" only the nested
// repository's app.ts; neither the outer copy of index.ts nor the nested base-branch commit is
// reported.
TEST_F(ChangedFilesOfGroups, RootLevelPackageAndNestedRepository) {
  git_init(ws_);
  write_file(ws_ / "Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(ws_ / "src/main.rs", "fn main() {}\n");
  git_commit_all(ws_, "base");
  git_ok(ws_, {"checkout", "-q", "-b", "feature"});
  write_file(ws_ / "src/main.rs", "fn main() { run() }\n");
  write_file(ws_ / "tools/web/index.ts", "outer copy\n");
  git_commit_all(ws_, "feature");

  const fs::path nested = ws_ / "tools/web";
  git_init(nested);
  write_file(nested / "index.ts", "a\n");
  git_commit_all(nested, "base");
  write_file(nested / "index.ts", "a\nb\n");
  git_commit_all(nested, "on main: nothing since main");
  git_ok(nested, {"checkout", "-q", "-b", "feature"});
  write_file(nested / "app.ts", "app\n");
  git_commit_all(nested, "nested feature");

  config_.projects.emplace("app", project_with(".", {"app"}));
  config_.projects.emplace("web", project_with("tools/web", {}));
  const std::vector<ProjectGroup> groups{
      {"app", {member("app", "Cargo.toml", "app")}},
      {"web", {member("web", "tools/web/package.json", "web")}},
  };
  auto changed = changed_files(ws_, groups, config_);
  ASSERT_TRUE(changed) << changed.error().alternate();
  EXPECT_EQ(*changed, (ChangedFiles{{"app", {"src/main.rs"}}, {"web", {"tools/web/app.ts"}}}));

  // Setting the nested project's diff base to its own current branch leaves nothing to diff, so
  // only "app" remains.
  config_.projects["web"].diff_base = "feature";
  changed = changed_files(ws_, groups, config_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (ChangedFiles{{"app", {"src/main.rs"}}}));
}

}  // namespace
}  // namespace korvex::git_diff
