// Scaffolding a real Cargo workspace: only the crates the root's workspace builds become packages.
#include "korvex/scaffold.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvex/init.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::TempDir;
using korvex_test::write_file;

void crate(const fs::path& dir, const std::string& name, const std::string& more = "") {
  write_file(dir / "Cargo.toml", fmt::format("[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n{}", name, more));
  write_file(dir / "src/lib.rs", "pub fn f() {}\n");
}

// A fuzz crate with a workspace of its own and an excluded vendored crate lie below the root but
// outside its workspace: every run would refuse them as "not a workspace member".
TEST(ScaffoldCargoWorkspace, CratesOutsideTheRootWorkspaceAreLeftOut) {
  KORVEX_REQUIRE_TOOL("cargo");
  TempDir root;
  write_file(root / "Cargo.toml", "[workspace]\nmembers = [\"crates/app\"]\nexclude = [\"vendor/old\"]\nresolver = \"2\"\n");
  crate(root / "crates/app", "app");
  crate(root / "fuzz", "app-fuzz", "\n[workspace]\n");
  crate(root / "vendor/old", "old");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto config = korvex::scaffold::scaffold_and_write(root.path(), korvex::progress::Mode::Shown);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_EQ(err,
            "korvex: left out fuzz/Cargo.toml (not a member of the Cargo workspace of the root)\n"
            "korvex: left out vendor/old/Cargo.toml (not a member of the Cargo workspace of the root)\n");
  ASSERT_EQ(config->projects.size(), 1u);
  const auto& packages = config->projects.at("crates").packages;
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_TRUE(packages.contains("app"));

  auto plan = korvex::init::initialize_with_config(root.path(), *config, std::nullopt, korvex::progress::Mode::Quiet);
  EXPECT_TRUE(plan) << plan.error().alternate();

  // Quiet: the same configuration, nothing said.
  testing::internal::CaptureStderr();
  auto quiet = korvex::scaffold::scaffold_and_write(root.path(), korvex::progress::Mode::Quiet);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(quiet) << quiet.error().alternate();
  EXPECT_EQ(quiet->projects, config->projects);
}

}  // namespace
