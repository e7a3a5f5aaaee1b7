// Real self-updates with git and CMake: from a local checkout and from a git repository, of a
// small checkout with korvex's install interface (it builds in about a second), and the install
// rule of korvex's own build.
#include "korvex/update.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::cli::UpdateCli;
using korvex_test::run_shell;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

// Single quotes stop the shell from splitting or expanding spaces and special characters in
// temporary paths.
std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

class UpdateToolchain : public testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs after the members are built, so the checkout directory already exists. Each test
    // gets a fresh copy of the fixture, which a git test can commit without touching the fixture
    // itself.
    fs::copy(korvex_test::fixtures_dir() / "update-checkout", checkout.path(), fs::copy_options::recursive);
  }

  // Updates from the repository into `root` and checks the installed program answers.
  void update_and_check(const std::string& repository) {
    testing::internal::CaptureStdout();
    // Not quiet, so the "korvex updated" line is printed and can be checked.
    auto result = korvex::update::run_update(UpdateCli{repository, std::nullopt, false});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().alternate();
    EXPECT_NE(out.find("korvex updated: " + (root / "bin/korvex").native() + "\n"), std::string::npos) << out;
    // Running the installed program shows the build and install really happened; the expected text
    // is the fixture's own version line.
    auto installed = run_shell(quoted(root / "bin/korvex") + " --version");
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.out, "korvex 0.1.0 (update fixture)\n");
  }

  TempDir checkout;
  TempDir root;
  // Redirecting the install root per test keeps every installed file inside the temporary
  // directory.
  ScopedEnv install_root{"CARGO_INSTALL_ROOT", root.path().native()};
};

TEST_F(UpdateToolchain, FromALocalCheckout) {
  // The test is skipped unless cmake and a C++ compiler are present; a local path needs no git.
  KORVEX_REQUIRE_TOOL("cmake");
  KORVEX_REQUIRE_TOOL("c++");
  update_and_check(checkout.path().native());
  EXPECT_FALSE(fs::exists(checkout / "build")) << "the build tree is a temporary directory, not the checkout";
}

TEST_F(UpdateToolchain, FromAGitRepositoryAtItsBranch) {
  KORVEX_REQUIRE_TOOL("cmake");
  KORVEX_REQUIRE_TOOL("git");
  // Pointing the global git config at /dev/null and turning off the system one keeps user settings
  // out of the init and the commit.
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
  auto made = run_shell("cd " + quoted(checkout.path()) +
                        " && git init -q -b main && git add -A && git -c user.name=k -c user.email=k@example.test"
                        " commit -q -m fixture");
  ASSERT_EQ(made.status, 0) << made.err;
  update_and_check("file://" + checkout.path().native());
}

TEST(UpdateInstallRule, KorvexBuildInstallsBothPrograms) {
  KORVEX_REQUIRE_TOOL("cmake");
  TempDir prefix;
  // Installs korvex's own build tree into an empty prefix, then checks that both programs answer
  // -V with the same version line.
  auto installed = run_shell("cmake --install " + quoted(KORVEX_BINARY_DIR) + " --prefix " + quoted(prefix.path()));
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const char* program : {"korvex", "cargo-korvex"}) {
    auto version = run_shell(quoted(prefix / "bin" / program) + " -V");
    EXPECT_EQ(version.out, "korvex 0.1.0\n") << program;
  }
}

}  // namespace
