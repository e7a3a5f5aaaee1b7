// Root resolution that asks the Cargo build tool for the workspace root.
#include <gtest/gtest.h>

#include "korvex_core/repo_root.hpp"
#include "test_support.hpp"

namespace korvex_core::repo_root {
namespace {

using korvex_test::ScopedCwd;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;
using Paths = std::vector<fs::path>;

// A minimal package manifest and an empty library, enough for a workspace member.
void write_crate(const fs::path& dir, const std::string& name) {
  write_file(dir / "Cargo.toml", "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(dir / "src" / "lib.rs", "");
}

// A Cargo workspace with members api and web (each with a configuration file), a configured
// target directory that is never a root, and no configuration file at the top.
fs::path make_workspace(const TempDir& tmp) {
  // The workspace root itself has no configuration file, so resolution falls through to its
  // members.
  fs::path ws = tmp / "ws";
  write_file(ws / "Cargo.toml", "[workspace]\nmembers = [\"api\", \"web\"]\nresolver = \"2\"\n");
  write_crate(ws / "api", "api");
  write_crate(ws / "web", "web");
  write_file(ws / "api" / "test.yaml", "");
  write_file(ws / "web" / "test.yaml", "");
  // target holds a configuration file but is on the skip list, so it is never a root.
  write_file(ws / "target" / "test.yaml", "");
  // Returned canonical; every test builds its expected roots from this path.
  return fs::canonical(ws);
}

class CargoWorkspace : public ::testing::Test {
 protected:
  void SetUp() override { KORVEX_REQUIRE_TOOL("cargo"); }
  // Unset for the whole life of each fixture test, so resolution gets past the variable to cargo.
  ScopedEnv unset_root_{"KORVEX_WORKSPACE_ROOT", std::nullopt};
  TempDir tmp_;
};

TEST_F(CargoWorkspace, ConfiguredMembersAreTheRoots) {
  fs::path ws = make_workspace(tmp_);
  ScopedCwd cwd(ws);
  // Both configured members come back sorted by name.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), (Paths{ws / "api", ws / "web"}));
  EXPECT_EQ(resolve_config_roots(std::nullopt, "web").value(), Paths{ws / "web"});
  EXPECT_EQ(resolve_config_roots(std::nullopt, "api").value(), Paths{ws / "api"});
  // A filter naming no nested directory (or a skipped one) keeps them all.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "demo").value(), (Paths{ws / "api", ws / "web"}));
  // A skipped name and a name differing only in case both match nothing, so all nested roots are
  // kept.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "target").value(), (Paths{ws / "api", ws / "web"}));
  EXPECT_EQ(resolve_config_roots(std::nullopt, "Web").value(), (Paths{ws / "api", ws / "web"}));
  // With no filter, the first sorted member is the repo root.
  EXPECT_EQ(resolve_repo_root(std::nullopt).value(), ws / "api");
}

TEST_F(CargoWorkspace, FoundFromADirectoryWithoutConfigurationBelowTheRoot) {
  fs::path ws = make_workspace(tmp_);
  fs::create_directories(ws / "docs");
  ScopedCwd cwd(ws / "docs");
  // docs and the workspace root hold no configuration file, so cargo is asked from below the root
  // and the filter picks web.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "web").value(), Paths{ws / "web"});
}

TEST_F(CargoWorkspace, ConfigurationAtTheWorkspaceRootWins) {
  fs::path ws = make_workspace(tmp_);
  write_file(ws / "test.yml", "");
  fs::create_directories(ws / "docs");
  ScopedCwd cwd(ws / "docs");
  // The ancestor walk from docs reaches the workspace root's test.yml first, so cargo is never
  // consulted and the filter is ignored.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "web").value(), Paths{ws});
}

TEST_F(CargoWorkspace, WorkspaceWithoutAnyConfigurationIsTheOnlyRoot) {
  fs::path ws = tmp_ / "bare";
  write_file(ws / "Cargo.toml", "[workspace]\nmembers = [\"api\"]\nresolver = \"2\"\n");
  write_crate(ws / "api", "api");
  write_file(ws / "target" / "test.yaml", "");
  // api has no configuration file and target is skipped, so no nested root exists and the
  // canonical workspace root is returned.
  ScopedCwd cwd(ws / "api" / "src");
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), Paths{fs::canonical(ws)});
}

TEST_F(CargoWorkspace, OutsideAnyWorkspaceTheCanonicalCurrentDirectory) {
  fs::create_directories(tmp_ / "real" / "here");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  ScopedCwd cwd(tmp_ / "link" / "here");
  // No workspace encloses the temporary directory, so the root is the current directory with its
  // link resolved.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), Paths{fs::canonical(tmp_ / "real" / "here")});
}

TEST_F(CargoWorkspace, EmptyWorkspaceVariableFallsThroughToCargo) {
  fs::path ws = make_workspace(tmp_);
  ScopedCwd cwd(ws);
  // An empty value counts as unset, so the members found through cargo are the roots.
  ScopedEnv empty("KORVEX_WORKSPACE_ROOT", "");
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), (Paths{ws / "api", ws / "web"}));
}

// A plain test, not the fixture, so it also runs where cargo is absent.
TEST(RepoRootCargo, MissingCargoMeansNoWorkspace) {
  // cargo cannot be found: the current directory is the root, silently.
  TempDir tmp;
  fs::path ws = make_workspace(tmp);
  ScopedEnv unset_root("KORVEX_WORKSPACE_ROOT", std::nullopt);
  // PATH names a directory that does not exist, so cargo cannot be started and counts as no
  // workspace.
  ScopedEnv path("PATH", (tmp / "empty-path").string());
  ScopedCwd cwd(ws);
  // Without cargo, the workspace's own directory is the canonical current directory and becomes
  // the root.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), Paths{ws});
}

}  // namespace
}  // namespace korvex_core::repo_root
