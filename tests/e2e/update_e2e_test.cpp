// `korvex update` through the built program, with git and cmake recorded by the fakes.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::TempDir;

// A copy of the program in a `bin` directory installs into that directory's parent; a failing
// build is status 1 with the error on standard error.
TEST(UpdateE2e, InstallsBesideTheRunningProgram) {
  TempDir tools, prefix;
  fs::create_directories(tools / "bin");
  for (const char* tool : {"git", "cmake"}) fs::create_symlink(korvex_test::fakes_dir() / "native-record", tools / "bin" / tool);
  fs::create_directories(prefix / "bin");
  fs::copy_file(korvex_test::korvex_exe(), prefix / "bin/korvex");
  const std::string env = "env -u CARGO_INSTALL_ROOT -u INSTALL_DIR -u KORVEX_REPO -u KORVEX_VERSION PATH='" +
                          korvex_test::path_with_first(tools / "bin") + "' KORVEX_FAKE_NATIVE_LOG='" +
                          (tools / "calls.log").native() + "' ";
  auto run = korvex_test::run_shell(env + "'" + (prefix / "bin/korvex").native() + "' update --repo ./checkout");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "korvex update: ./checkout @ main\nkorvex updated: " + prefix.path().native() + "/bin/korvex\n");
  const std::string calls = korvex_test::read_file(tools / "calls.log");
  EXPECT_NE(calls.find("arg --prefix\narg " + prefix.path().native() + "\n"), std::string::npos) << calls;

  auto failed = korvex_test::run_shell(env + "KORVEX_FAKE_NATIVE_FAIL=cmake-build '" + (prefix / "bin/korvex").native() +
                                       "' update -q --repo ./checkout");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: korvex update failed\n");
}

}  // namespace
