// What a test command leaves running when it ends: every process of the adapter's process group
// ends with the adapter invocation, for the built-in `command` adapter and a configured one alike.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::contains;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_executable;
using korvex_test::write_file;

const std::string RESPONSE =
    R"({"protocol":1,"success":true,"tests":[{"name":"t","status":"passed"}],"coverage":[],"diagnostics":[]})";

// Shell lines that start a child in the background, in the same process group, and one that
// leaves the group with setsid, their ids written to `pids`/group and `pids`/setsid.
std::string leave_children(const fs::path& pids) {
  return "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " + shell_quoted((pids / "group").string()) +
         "\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " + shell_quoted((pids / "setsid").string()) +
         "\n";
}

// Whether the process table holds the process, and not as a zombie that only waits to be reaped.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

// The leftover that setsid took out of the group is out of korvex's reach: the test ends it.
struct EndsSetsidChild {
  fs::path file;
  ~EndsSetsidChild() {
    std::error_code ec;
    if (fs::exists(file, ec)) ::kill(pid_in(file), SIGKILL);
  }
};

void expect_group_child_gone_after_the_run(const fs::path& root, const fs::path& pids) {
  EndsSetsidChild setsid_child{pids / "setsid"};
  RunResult run = korvex_test::run_shell("cd " + shell_quoted(root) +
                                         " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 timeout -k 5 60 " +
                                         shell_quoted(korvex_test::korvex_exe()) + " --no-coverage");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t group_child = pid_in(pids / "group");
  EXPECT_FALSE(running(group_child)) << "pid " << group_child;
  if (running(group_child)) ::kill(group_child, SIGKILL);
}

TEST(LeftoverProcesses, TheBuiltInCommandAdaptersLeftoversEndWithIt) {
  TempDir repo;
  TempDir pids;
  write_file(repo / "test.yaml", R"(projects:
  app:
    packages:
      checks:
        adapter: command
        kinds: [unit]
        manifest: app/checks/run
        options:
          command: ./run
)");
  write_executable(repo / "app/checks/run", "#!/bin/sh\n" + leave_children(pids.path()) + "printf '%s' '" + RESPONSE +
                                                 "' > \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n");
  expect_group_child_gone_after_the_run(repo.path(), pids.path());
}

TEST(LeftoverProcesses, AConfiguredAdaptersLeftoversEndWithIt) {
  TempDir repo;
  TempDir pids;
  write_file(repo / "test.yaml", "adapters:\n  mine:\n    command: " + (repo / "adapter").string() + R"(
projects:
  app:
    packages:
      checks:
        adapter: mine
        kinds: [unit]
        manifest: app/checks/manifest
)");
  write_file(repo / "app/checks/manifest", "");
  write_executable(repo / "adapter",
                   "#!/bin/sh\ncat >/dev/null\n" + leave_children(pids.path()) + "printf '%s' '" + RESPONSE + "'\n");
  expect_group_child_gone_after_the_run(repo.path(), pids.path());
}

}  // namespace
