// Root resolution decided before the Cargo build tool is asked: explicit root, the environment
// variable and configuration files in the current directory or its ancestors.
#include "korvex_core/repo_root.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvex_core::repo_root {
namespace {

using korvex_test::ScopedCwd;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;
using Paths = std::vector<fs::path>;

// Tests clear or set this variable through ScopedEnv, so whatever value the host environment
// carries cannot pick the root.
constexpr const char* workspace_var = "KORVEX_WORKSPACE_ROOT";

TEST(RepoRoot, HasConfigFileForEveryCandidateName) {
  TempDir tmp;
  EXPECT_FALSE(has_config_file(tmp.path()));
  // Each listed name is checked alone in its own fresh directory.
  for (const char* name : {"test.yaml", "test.yml", "test.toml", "korvex.toml"}) {
    TempDir dir;
    write_file(dir / name, "");
    EXPECT_TRUE(has_config_file(dir.path())) << name;
  }
  // Any kind of entry counts, a directory too; a dangling link does not.
  fs::create_directory(tmp / "test.yaml");
  // Only existence is tested, so a directory named like the file is enough.
  EXPECT_TRUE(has_config_file(tmp.path()));
  TempDir dangling;
  // The link's target is missing, so the check fails until the target is written below.
  fs::create_symlink(dangling / "missing", dangling / "test.toml");
  EXPECT_FALSE(has_config_file(dangling.path()));
  write_file(dangling / "missing", "");
  EXPECT_TRUE(has_config_file(dangling.path()));
  // Case matters.
  TempDir upper;
  write_file(upper / "Test.yaml", "");
  // Names compare case-sensitively, so "Test.yaml" does not count.
  EXPECT_FALSE(has_config_file(upper.path()));
}

TEST(RepoRoot, NestedConfigDirsAreDirectChildrenInByteOrder) {
  TempDir tmp;
  // Skipped names are mixed with ordinary ones; "Target" differs from "target" only in case and is
  // kept, so the skip list is case-sensitive.
  for (const char* name : {"web", "api", "Zeta", ".hidden", "target", "node_modules", ".git", "dist", "test", ".idea",
                           "build", ".cursor", "Target"}) {
    write_file(tmp / name / "test.yaml", "");
  }
  write_file(tmp / "plain" / "README", "");              // no configuration file
  write_file(tmp / "deep" / "inner" / "test.yaml", "");  // not descended into
  write_file(tmp / "file.txt" , "");
  fs::create_directories(tmp / "dirconf" / "test.toml");  // a directory named like the file counts
  write_file(tmp / "elsewhere" / "korvex.toml", "");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");  // a link to a directory counts
  fs::create_symlink(tmp / "loop", tmp / "loop");  // cannot be resolved: passed over, the listing goes on

  // The expected order is byte order of the names, and "linked" appears because a link to a
  // configured directory counts.
  EXPECT_EQ(find_nested_config_dirs(tmp.path()),
            (Paths{tmp / ".hidden", tmp / "Target", tmp / "Zeta", tmp / "api", tmp / "dirconf", tmp / "elsewhere",
                   tmp / "linked", tmp / "web"}));
  // A missing directory and a plain file both give an empty list.
  EXPECT_TRUE(find_nested_config_dirs(tmp / "missing").empty());
  EXPECT_TRUE(find_nested_config_dirs(tmp / "file.txt").empty());
}

TEST(RepoRoot, NonUtf8NamesAreNeverSkipped) {
  TempDir tmp;
  std::string odd = "t\xff";
  // A name holding an invalid UTF-8 byte still goes through the skip check and is kept.
  write_file(tmp / odd / "test.yml", "");
  EXPECT_EQ(find_nested_config_dirs(tmp.path()), Paths{tmp / odd});
}

TEST(RepoRoot, ExplicitRootIsMadeCanonical) {
  TempDir tmp;
  // Clearing the variable leaves only the explicit root to decide.
  ScopedEnv env(workspace_var, std::nullopt);
  fs::create_directories(tmp / "real" / "sub");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The path goes through a link and a "..", and both are resolved to real/sub.
  auto roots = resolve_config_roots(tmp / "link" / "sub" / ".." / "sub", std::nullopt);
  ASSERT_TRUE(roots.has_value()) << roots.error().alternate();
  // No configuration file is needed under an explicit root.
  EXPECT_EQ(*roots, Paths{fs::canonical(tmp / "real" / "sub")});
}

TEST(RepoRoot, ExplicitRootNamingAFileOrNothingFails) {
  TempDir tmp;
  write_file(tmp / "real.txt", "");
  fs::create_symlink(tmp / "real.txt", tmp / "alias.txt");
  auto file = resolve_config_roots(tmp / "alias.txt", std::nullopt);
  ASSERT_FALSE(file.has_value());
  // The message carries the canonical file path, not the alias that was passed.
  EXPECT_EQ(file.error().chain,
            std::vector<std::string>{"repo root `" + fs::canonical(tmp / "real.txt").string() + "` is not a directory"});

  // "nowhere" does not exist, so the ".." cannot be resolved and canonicalization fails.
  fs::path missing = tmp / "nowhere" / ".." / "gone";
  auto absent = resolve_config_roots(missing, std::nullopt);
  ASSERT_FALSE(absent.has_value());
  // Two chain entries: the added context first, then the operating system's error text.
  ASSERT_EQ(absent.error().chain.size(), 2u);
  EXPECT_EQ(absent.error().message(), "resolve repo root " + missing.string());
  EXPECT_NE(absent.error().chain[1].find("os error 2"), std::string::npos) << absent.error().chain[1];

  // resolve_repo_root passes the same error through unchanged.
  auto via_resolve = resolve_repo_root(missing);
  ASSERT_FALSE(via_resolve.has_value());
  EXPECT_EQ(via_resolve.error().chain, absent.error().chain);
}

TEST(RepoRoot, WorkspaceVariableWinsOverTheCurrentDirectory) {
  TempDir tmp;
  write_file(tmp / "cwd" / "test.yaml", "");
  fs::create_directories(tmp / "ws");
  ScopedCwd cwd(tmp / "cwd");
  ScopedEnv env(workspace_var, (tmp / "ws").string());
  // The variable wins over the current directory's configuration file, and the filter has no
  // effect on it.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "anything").value(), Paths{tmp / "ws"});
  EXPECT_EQ(resolve_repo_root(std::nullopt).value(), tmp / "ws");
  // An explicit root goes first.
  EXPECT_EQ(resolve_repo_root(tmp / "cwd").value(), fs::canonical(tmp / "cwd"));
}

TEST(RepoRoot, RelativeWorkspaceVariableIsMadeAbsolute) {
  TempDir tmp;
  fs::create_directories(tmp / "base" / "ws");
  ScopedCwd cwd(tmp / "base");
  ScopedEnv env(workspace_var, "ws");
  auto roots = resolve_config_roots(std::nullopt, std::nullopt);
  ASSERT_TRUE(roots.has_value()) << roots.error().alternate();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_TRUE(roots->front().is_absolute()) << roots->front();
  // A relative value is joined to the current directory, giving base/ws.
  EXPECT_EQ(roots->front(), fs::current_path() / "ws");
}

TEST(RepoRoot, UnusableWorkspaceVariableIsIgnored) {
  TempDir tmp;
  write_file(tmp / "cwd" / "test.toml", "");
  write_file(tmp / "file", "");
  ScopedCwd cwd(tmp / "cwd");
  // Four values that name no directory: empty, missing, a plain file, and a real path with an
  // invalid byte appended; each falls through to the current directory's file.
  for (std::string value : {std::string(), (tmp / "missing").string(), (tmp / "file").string(),
                            (tmp / "cwd").string() + "\xff"}) {
    ScopedEnv env(workspace_var, value);
    EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt).value(), Paths{fs::current_path()}) << value;
  }
}

TEST(RepoRoot, NearestAncestorWithAConfigurationFileWins) {
  TempDir tmp;
  ScopedEnv env(workspace_var, std::nullopt);
  // A Cargo workspace whose root holds its own configuration file does not matter here.
  write_file(tmp / "Cargo.toml", "[workspace]\nmembers = []\n");
  write_file(tmp / "korvex.toml", "");
  write_file(tmp / "app" / "test.toml", "");
  fs::create_directories(tmp / "app" / "src" / "deep");
  ScopedCwd cwd(tmp / "app" / "src" / "deep");
  // Built from current_path, so the expected value has the same form the ancestor walk produces,
  // namely tmp/app.
  fs::path expected = fs::current_path().parent_path().parent_path();
  // The filter is ignored once an ancestor supplies the root.
  EXPECT_EQ(resolve_config_roots(std::nullopt, "app").value(), Paths{expected});
  EXPECT_EQ(resolve_repo_root(std::nullopt).value(), expected);
}

}  // namespace
}  // namespace korvex_core::repo_root
