// Cargo workspace membership against a real two-member workspace, as cargo reports it.
#include "korvex/init.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::init::cargo_workspace_members;
using korvex::init::initialize_with_config;
using korvex_core::config::KorvexConfig;
using korvex_test::TempDir;
using korvex_test::write_file;

// The workspace (members alpha and beta under crates/) copied out of the checkout.
struct Workspace {
  TempDir dir;
  // Each test gets its own copy of the fixture, so a test that rewrites Cargo.toml leaves the
  // others untouched.
  Workspace() { fs::copy(korvex_test::fixtures_dir() / "cargo-workspace", dir.path(), fs::copy_options::recursive); }
  korvex_common::error::Result<korvex::init::TestPlan> init(const std::string& packages) {
    // Every test configures one project, `crates`; `packages` supplies the indented package
    // entries.
    write_file(dir / "test.yaml", "projects:\n  crates:\n    packages:\n" + packages);
    // A load failure returns its error as this result, before init runs.
    KORVEX_TRY_ASSIGN(KorvexConfig config, KorvexConfig::load(dir.path()));
    return initialize_with_config(dir.path(), std::move(config), std::nullopt, korvex::progress::Mode::Quiet);
  }
};

TEST(InitCargoWorkspace, MembersAreTheCratesCargoNames) {
  KORVEX_REQUIRE_TOOL("cargo");
  Workspace ws;
  auto members = cargo_workspace_members(ws.dir.path());
  ASSERT_TRUE(members) << members.error().alternate();
  EXPECT_EQ(*members, (std::set<std::string>{"alpha", "beta"}));

  auto plan = ws.init("      alpha: {}\n      beta: {}\n");
  ASSERT_TRUE(plan) << plan.error().alternate();
  ASSERT_EQ(plan->groups.size(), 1u);
  ASSERT_EQ(plan->groups[0].members.size(), 2u);
  // `crates` has no path, so its key is the directory: beta's default manifest is
  // crates/beta/Cargo.toml.
  EXPECT_EQ(plan->groups[0].members[1].manifest, "crates/beta/Cargo.toml");
}

TEST(InitCargoWorkspace, AKeyThatNamesNoMemberFailsUnlessItIsNoCargoPackage) {
  KORVEX_REQUIRE_TOOL("cargo");
  Workspace ws;
  const std::string manifest = "        manifest: crates/beta/Cargo.toml\n";
  // gamma's manifest exists, but no workspace member is named gamma.
  auto plan = ws.init("      alpha: {}\n      gamma:\n" + manifest);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().chain, std::vector<std::string>{"package `gamma` in project `crates` is not a workspace member"});
  // Only packages run as cargo crates are checked: a command adapter or a node runtime passes with
  // the same key.
  EXPECT_TRUE(ws.init("      gamma:\n        adapter: command\n" + manifest)) << "an adapter package";
  EXPECT_TRUE(ws.init("      gamma:\n        runtime: node\n" + manifest)) << "a node package";
}

TEST(InitCargoWorkspace, MetadataThatCannotBeHadSwitchesTheCheckOff) {
  KORVEX_REQUIRE_TOOL("cargo");
  Workspace ws;
  // A workspace cargo rejects: the check is off and every key passes.
  write_file(ws.dir / "Cargo.toml", "[workspace]\nmembers = [\"crates/missing\"]\n");
  auto members = cargo_workspace_members(ws.dir.path());
  ASSERT_TRUE(members) << members.error().alternate();
  // An empty optional, not an error: the membership check is switched off.
  EXPECT_FALSE(*members);
  EXPECT_TRUE(ws.init("      gamma:\n        manifest: crates/beta/Cargo.toml\n"));
}

}  // namespace
