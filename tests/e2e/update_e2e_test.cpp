// `korvex update` through the built program, with git and cmake recorded by the fakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Ctrl-C at the terminal during the build (the signal reaches the whole foreground group): the
// update ends with 130 and leaves no clone or build tree in the temporary directory.
TEST(UpdateE2e, InterruptRemovesTheTemporaryDirectory) {
  TempDir tools, tmp, root;
  fs::create_directories(tools / "bin");
  // `cmake --build` says it started, with its pid, and takes its time.
  korvex_test::write_executable(tools / "bin/cmake",
                                "#!/bin/sh\nif [ \"$1\" = --build ]; then echo $$ > '" + (tools / "building").native() +
                                    "'; sleep 30; fi\nexit 0\n");
  pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    ::setenv("PATH", korvex_test::path_with_first(tools / "bin").c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("CARGO_INSTALL_ROOT", root.path().c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(korvex_test::korvex_exe().c_str(), "korvex", "update", "--repo", "./checkout", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(program, 0);
  ::setpgid(program, program);
  const pid_t build = korvex_test::read_pid(tools / "building");
  ASSERT_GT(build, 0) << "the build never started";
  EXPECT_FALSE(fs::is_empty(tmp.path()));
  ASSERT_EQ(::kill(-program, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_TRUE(korvex_test::process_gone(build));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << fs::directory_iterator(tmp.path())->path();
  EXPECT_FALSE(fs::exists(root / "bin/korvex")) << "nothing is installed after the interrupt";
}

}  // namespace
