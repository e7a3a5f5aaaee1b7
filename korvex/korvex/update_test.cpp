/*
 * Runs run_update against fake git and cmake programs that write each call to a log, then checks
 * the calls made, the printed lines and the result. The fixture links both tool names to one
 * recording fake and puts that directory first on PATH. It points the fake's log at a file beside
 * it, sends the install root to a temporary directory and unsets the repository and version
 * variables, so every test starts from the defaults. calls() parses that log back into one
 * argument list per call. Two further tests check how the install root comes from the environment
 * or from an executable's path.
 */
#include "korvex/update.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::cli::UpdateCli;
using korvex::update::cargo_install_root;
using korvex::update::install_root_for_executable;
using korvex::update::run_update;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using Argv = std::vector<std::string>;

// `git` and `cmake` recorded by the fakes (first on PATH), the installation root in a temporary
// directory, and no repository or version from the environment.
class UpdateTest : public testing::Test {
 protected:
  // Members are built before this body runs, so the tools directory already exists here. Both
  // names link to the same recording fake, and only the tool name written in the log tells git
  // calls from cmake calls.
  UpdateTest() {
    fs::create_directories(tools / "bin");
    for (const char* tool : {"git", "cmake"}) {
      fs::create_symlink(korvex_test::fakes_dir() / "native-record", tools / "bin" / tool);
    }
  }

  // Each recorded call: the tool's name ("cmake-build" for `cmake --build`), then its arguments.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    Argv call;
    // In the log, a call is a "tool NAME" line, then one "arg" line per argument, closed by "---".
    // Lines of any other form are ignored, and words after the last "---" are dropped.
    for (const auto& line : korvex_test::lines_of(korvex_test::read_file(log))) {
      if (line == "---") {
        // A moved-from vector is left valid but unspecified, so clear() is needed before the next
        // call's words start collecting.
        out.push_back(std::move(call));
        call.clear();
      } else if (line.starts_with("tool ")) {
        // substr(5) drops the "tool " prefix, so "tool git" gives "git"; likewise substr(4) below
        // drops "arg ".
        call.push_back(line.substr(5));
      } else if (line.starts_with("arg ")) {
        call.push_back(line.substr(4));
      }
    }
    return out;
  }

  // The update with its standard output.
  std::pair<korvex_common::error::Result<int>, std::string> update(const UpdateCli& options) {
    // Capture must begin before run_update so its progress lines end up in the returned string.
    testing::internal::CaptureStdout();
    auto result = run_update(options);
    // A braced list is evaluated left to right, so the result is moved first and the captured text
    // is read second, both after run_update has finished.
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }

  TempDir tools;
  TempDir root;
  // Members are built in declaration order, and log relies on tools being declared above it.
  fs::path log = tools / "calls.log";
  // Putting the fakes' bin directory first makes run_update find the fakes before any real git or
  // cmake.
  ScopedEnv path{"PATH", korvex_test::path_with_first(tools / "bin")};
  ScopedEnv log_env{"KORVEX_FAKE_NATIVE_LOG", log.native()};
  // Left unset so no fake fails unless a test sets this variable in an inner scope.
  ScopedEnv fail_env{"KORVEX_FAKE_NATIVE_FAIL", std::nullopt};
  // Every install lands under root, and the expected "--prefix" argument and "korvex updated" path
  // are built from it.
  ScopedEnv install_root{"CARGO_INSTALL_ROOT", root.path().native()};
  // Unset so the default repository and the main branch apply; a test case overrides these with
  // its own ScopedEnv.
  ScopedEnv repo{"KORVEX_REPO", std::nullopt};
  ScopedEnv version{"KORVEX_VERSION", std::nullopt};
};

TEST_F(UpdateTest, DefaultRepositoryAtMainThroughAClone) {
  auto [result, out] = update({});
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_EQ(*result, 0);
  const auto got = calls();
  // Six calls: the two version checks, then clone, configure, build and install.
  ASSERT_EQ(got.size(), 6u);
  // The scratch directory the clone went into, removed afterwards.
  const fs::path scratch = fs::path(got[2].back()).parent_path();
  EXPECT_TRUE(scratch.filename().native().starts_with("korvex-update-")) << scratch;
  EXPECT_FALSE(fs::exists(scratch));
  const std::string src = (scratch / "src").native();
  const std::string build = (scratch / "build").native();
  // The cmake check comes before the git check, and the source and build trees both sit in the
  // scratch directory, not in the install root.
  EXPECT_EQ(got, (std::vector<Argv>{
                     {"cmake", "--version"},
                     {"git", "--version"},
                     {"git", "clone", "--depth", "1", "--branch", "main", "--", korvex::update::DEFAULT_REPOSITORY, src},
                     {"cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release"},
                     {"cmake-build", "--build", build},
                     {"cmake", "--install", build, "--prefix", root.path().native()},
                 }));
  EXPECT_EQ(out, fmt::format("korvex update: {} @ main\nkorvex updated: {}/bin/korvex\n",
                             korvex::update::DEFAULT_REPOSITORY, root.path().native()));
}

TEST_F(UpdateTest, RepositoryAndBranchFromOptionsOrEnvironment) {
  struct Case {
    UpdateCli options;
    std::optional<std::string> env_repo;
    std::optional<std::string> env_version;
    std::string first_line;
    Argv clone_or_configure;  // the first call after the checks, scratch paths masked as SCRATCH
  };
  // A repository starting with "./" or "/" is built in place with no clone and no git check,
  // giving four calls. Anything else, including "../x" and an empty string, is cloned, giving six.
  // Options win over the environment, and a missing branch falls back to main.
  const Case cases[] = {
      {{"./checkout", "dev", false}, std::nullopt, std::nullopt, "korvex update: ./checkout @ dev",
       {"cmake", "-S", "./checkout", "-B", "SCRATCH/build", "-DCMAKE_BUILD_TYPE=Release"}},
      {{"/abs/checkout", std::nullopt, false}, std::nullopt, std::nullopt, "korvex update: /abs/checkout @ main",
       {"cmake", "-S", "/abs/checkout", "-B", "SCRATCH/build", "-DCMAKE_BUILD_TYPE=Release"}},
      {{"../x", std::nullopt, false}, std::nullopt, std::nullopt, "korvex update: ../x @ main",
       {"git", "clone", "--depth", "1", "--branch", "main", "--", "../x", "SCRATCH/src"}},
      {{std::nullopt, std::nullopt, false}, "https://example.test/k.git", "v2", "korvex update: https://example.test/k.git @ v2",
       {"git", "clone", "--depth", "1", "--branch", "v2", "--", "https://example.test/k.git", "SCRATCH/src"}},
      {{"./opt", "opt", false}, "./env", "env", "korvex update: ./opt @ opt",
       {"cmake", "-S", "./opt", "-B", "SCRATCH/build", "-DCMAKE_BUILD_TYPE=Release"}},
      {{std::nullopt, std::nullopt, false}, "", std::nullopt, "korvex update:  @ main",  // set but empty: a git address
       {"git", "clone", "--depth", "1", "--branch", "main", "--", "", "SCRATCH/src"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    // Removing the log keeps calls() to this case's update alone.
    fs::remove(log);
    // These inner ScopedEnv objects override the fixture's unset values for one iteration only.
    ScopedEnv repo_env("KORVEX_REPO", c.env_repo);
    ScopedEnv version_env("KORVEX_VERSION", c.env_version);
    auto [result, out] = update(c.options);
    ASSERT_TRUE(result) << result.error().alternate();
    EXPECT_EQ(korvex_test::lines_of(out).front(), c.first_line);
    auto got = calls();
    const bool git = c.clone_or_configure.front() == "git";
    ASSERT_EQ(got.size(), git ? 6u : 4u);
    // Copied because the scratch prefix is rewritten below.
    Argv first = got[git ? 2 : 1];
    // The scratch path sits at index 8 of a clone (its src target) and at index 4 of a configure
    // (its build directory). Either one's parent is the scratch directory.
    const std::string scratch = fs::path(first[git ? 8 : 4]).parent_path().native();
    for (auto& word : first) {
      // The random scratch prefix is swapped for a fixed word, so "<scratch>/build" becomes
      // "SCRATCH/build" and the case can match exactly.
      if (word.starts_with(scratch)) word = "SCRATCH" + word.substr(scratch.size());
    }
    EXPECT_EQ(first, c.clone_or_configure);
  }
}

TEST_F(UpdateTest, QuietPrintsNothingButStillInstalls) {
  // The third option field turns on quiet mode. Four calls show the local checkout was still
  // configured, built and installed.
  auto [result, out] = update({"./checkout", std::nullopt, true});
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_EQ(out, "");
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(UpdateTest, Failures) {
  {
    // With cmake failing, the update stops at the very first check, before anything is printed.
    ScopedEnv fail("KORVEX_FAKE_NATIVE_FAIL", "cmake");
    auto [result, out] = update({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain, Argv{"cmake not found; install CMake from https://cmake.org/download/"});
    EXPECT_EQ(out, "");
  }
  {
    fs::remove(log);
    // Only the build step fails. The log keeps the checks and the configure, and the failing build
    // is still recorded, but no install follows.
    ScopedEnv fail("KORVEX_FAKE_NATIVE_FAIL", "cmake-build");
    auto [result, out] = update({"./checkout", std::nullopt, false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain, Argv{"korvex update failed"});
    const auto got = calls();
    ASSERT_EQ(got.size(), 3u);  // nothing is installed after the failed build
    // got[2] is the failed build, and its last word is the build directory. Its parent, the
    // scratch directory, is removed even on failure.
    EXPECT_FALSE(fs::exists(fs::path(got[2].back()).parent_path()));
  }
  {
    fs::remove(log);
    // A repository beginning with "-" is refused after the cmake check but before git runs, so git
    // is never called with it.
    auto [result, out] = update({"-uupload-pack=touch /tmp/x", std::nullopt, false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "repository `-uupload-pack=touch /tmp/x` is refused: it must not begin with `-`");
    EXPECT_EQ(calls().size(), 1u);  // only the cmake check
  }
  {
    // With the git link removed and PATH cut down to the fakes' directory, no git can be found at
    // all.
    fs::remove(tools / "bin/git");
    ScopedEnv only_fakes("PATH", (tools / "bin").native());
    auto [result, out] = update({"https://example.test/k.git", std::nullopt, false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "git not found; install Git from https://git-scm.com/downloads");
    auto local = update({"./checkout", std::nullopt, false});  // a local checkout needs no git
    EXPECT_TRUE(local.first) << local.first.error().alternate();
  }
}

TEST(UpdateRoot, FromTheEnvironmentOrTheExecutable) {
  struct Case {
    std::optional<std::string> cargo_install_root;
    std::optional<std::string> install_dir;
    std::string want;  // "error: ..." for an error
  };
  // A non-empty CARGO_INSTALL_ROOT wins. Otherwise INSTALL_DIR's parent is used, ignoring a
  // trailing slash, and a bare "bin" gives ".". "/" has no parent and is an error.
  const Case cases[] = {
      {"/opt/cargo", "/ignored/bin", "/opt/cargo"},
      {"", "/opt/k/bin", "/opt/k"},
      {std::nullopt, "/opt/k/bin/", "/opt/k"},
      {std::nullopt, "bin", "."},
      {std::nullopt, "/", "error: INSTALL_DIR has no parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv cargo("CARGO_INSTALL_ROOT", c.cargo_install_root);
    ScopedEnv install("INSTALL_DIR", c.install_dir);
    auto root = cargo_install_root();
    // Success and error are folded into one string, so each case needs only one expected value.
    EXPECT_EQ(root ? root->native() : "error: " + root.error().alternate(), c.want);
  }
  // Neither set (or both empty): this test program's directory, which is not named bin.
  ScopedEnv cargo("CARGO_INSTALL_ROOT", "");
  ScopedEnv install("INSTALL_DIR", "");
  auto root = cargo_install_root();
  ASSERT_TRUE(root) << root.error().alternate();
  // canonical resolves links and relative parts, so the comparison holds however the build
  // directory path was written.
  EXPECT_EQ(*root, fs::canonical(fs::path(KORVEX_BINARY_DIR) / "korvex-build"));
}

TEST(UpdateRoot, ExecutableInABinDirectoryInstallsIntoItsParent) {
  struct Case {
    const char* exe;
    const char* want;
  };
  // Only a parent named exactly bin is stepped over. "tools" and "binaries" stay as the root,
  // "/bin/korvex" goes up to "/", and "/" itself has no parent.
  const Case cases[] = {
      {"/opt/k/bin/korvex", "/opt/k"},
      {"/opt/k/tools/korvex", "/opt/k/tools"},
      {"/bin/korvex", "/"},
      {"/korvex", "/"},
      {"/opt/k/binaries/korvex", "/opt/k/binaries"},
      {"/", "error: korvex binary has no parent directory"},
  };
  for (const auto& c : cases) {
    auto root = install_root_for_executable(c.exe);
    EXPECT_EQ(root ? root->native() : "error: " + root.error().alternate(), c.want) << c.exe;
  }
}

}  // namespace
