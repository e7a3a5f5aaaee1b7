/*
 * Tests the process adapter. `capture` runs a command with its output in `<base>.stdout` and
 * `<base>.stderr`, and returns whether it exited with status zero, or an error when it cannot
 * start, cannot place its logs, or outlives its limit in seconds. With `Group::Own`, a timeout
 * takes the child's whole process group down through the `kill` program. `run` builds on it:
 * locally it runs in the request's cwd with its env; in container mode it issues `docker run` with
 * the repository mounted at /workspace. Fakes come in through PATH and variables held by
 * `ScopedEnv` for a test's length.
 */
#include "korvex/adapters/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "korvex_common/log.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace kp = korvex::adapters::process;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::ExecutionMode;
using korvex_common::process::Command;
using korvex_test::ScopedEnv;
using korvex_test::lines_of;
using korvex_test::process_gone;
using korvex_test::read_pid;
using korvex_test::TempDir;

namespace {

// `$$` inside the script is this shell's own pid, which the group tests record and read back.
Command sh(const std::string& script) {
  Command command;
  command.argv = {"/bin/sh", "-c", script};
  return command;
}

// An unset variable becomes "", so it can still be joined into a new PATH.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Exit 0 gives true and exit 3 gives false; both are values, not errors. The missing `deep/er`
// parents are created, and each log is named after `base` with `.stdout` or `.stderr` appended.
TEST(Capture, ExitStatusAndBothLogs) {
  struct Case {
    int status;
    bool success;
  };
  for (const auto& c : {Case{0, true}, Case{3, false}}) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    fs::path base = dir / "deep" / "er" / "tests";
    auto result =
        kp::capture(sh("echo to-out; echo to-err >&2; exit " + std::to_string(c.status)), base, 30, kp::Group::Shared);
    ASSERT_TRUE(result.has_value()) << result.error().alternate();
    EXPECT_EQ(*result, c.success);
    EXPECT_EQ(korvex_test::read_file(dir / "deep/er/tests.stdout"), "to-out\n");
    EXPECT_EQ(korvex_test::read_file(dir / "deep/er/tests.stderr"), "to-err\n");
  }
}

// The shell kills itself, so there is no exit status; capture reports false, not an error.
TEST(Capture, SignalledChildIsUnsuccessful) {
  TempDir dir;
  auto result = kp::capture(sh("kill -KILL $$"), dir / "log", 30, kp::Group::Own);
  ASSERT_TRUE(result.has_value()) << result.error().alternate();
  EXPECT_FALSE(*result);
}

// With limit 0 the first check already exceeds it, so the 30s sleep ends in under 5s. The error
// names the log base, and both log files still exist.
TEST(Capture, LimitZeroKillsAtTheFirstCheck) {
  TempDir dir;
  fs::path base = dir / "slow";
  auto begin = std::chrono::steady_clock::now();
  auto result = kp::capture(sh("sleep 30"), base, 0, kp::Group::Shared);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().alternate(), "test process exceeded 0s; see " + base.string());
  EXPECT_TRUE(fs::exists(dir / "slow.stdout"));
  EXPECT_TRUE(fs::exists(dir / "slow.stderr"));
}

// With Own the backgrounded sleep shares the child's group and dies with it. With Shared only the
// child is killed and the sleep survives, so the test kills it itself rather than leak a 60s
// process.
TEST(Capture, TimeOutWithGroupKillsGrandchildren) {
  for (kp::Group group : {kp::Group::Own, kp::Group::Shared}) {
    SCOPED_TRACE(group == kp::Group::Own ? "group" : "no group");
    TempDir dir;
    // The child starts a grandchild that records its pid and sleeps past the limit.
    auto command = sh("sleep 60 & echo $! > '" + (dir / "grandchild.pid").string() + "'; wait");
    auto result = kp::capture(command, dir / "tests", 1, group);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "test process exceeded 1s; see " + (dir / "tests").string());
    pid_t grandchild = read_pid(dir / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    if (group == kp::Group::Own) {
      bool gone = process_gone(grandchild);
      EXPECT_TRUE(gone);
      // Kill it on failure so the sleep cannot outlive the test.
      if (!gone) ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild outside the group survives";
      ::kill(grandchild, SIGKILL);
    }
  }
}

// The fake `kill` exits 1, so group termination fails. Capture must log a warning and still return
// the timeout error, and the test then requires the child's group to be empty.
TEST(Capture, FailingGroupKillWarnsAndTheGroupStillEnds) {
  TempDir dir;
  // A kill program that runs but kills nothing.
  korvex_test::write_executable(dir / "bin" / "kill", "#!/bin/sh\nexit 1\n");
  ScopedEnv path("PATH", (dir / "bin").string());
  // The warning reaches stderr only at warn level; logging is switched off again afterwards so
  // other tests stay quiet.
  korvex_common::log::install("warn");
  // The child starts a grandchild in its group, then records its own pid.
  auto command = sh("/bin/sleep 60 & echo $$ > '" + (dir / "child.pid").string() + "'; wait");
  testing::internal::CaptureStderr();
  auto result = kp::capture(command, dir / "tests", 1, kp::Group::Own);
  std::string logged = testing::internal::GetCapturedStderr();
  korvex_common::log::install("off");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "test process exceeded 1s; see " + (dir / "tests").string());
  EXPECT_NE(logged.find("WARN korvex::adapters::process: could not terminate process group pid="), std::string::npos)
      << logged;
  pid_t child = read_pid(dir / "child.pid");
  ASSERT_GT(child, 0);
  // Lists still-running processes of the group named by the child shell's pid; leftovers are
  // killed below so nothing leaks.
  std::vector<pid_t> left = korvex_test::live_group_members(child);
  EXPECT_TRUE(left.empty()) << "processes of the group still running: " << left.size();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// With an empty PATH, `kill` cannot start at all. That failure, not the timeout, becomes the
// error, yet the group must still end.
TEST(Capture, GroupKillThatCannotStartIsTheErrorAndTheGroupStillEnds) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  ScopedEnv path("PATH", (dir / "empty").string());
  // The child starts a grandchild in its group, then records its own pid.
  auto command = sh("/bin/sleep 60 & echo $$ > '" + (dir / "child.pid").string() + "'; wait");
  auto result = kp::capture(command, dir / "tests", 1, kp::Group::Own);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "could not start `kill`");
  pid_t child = read_pid(dir / "child.pid");
  ASSERT_GT(child, 0);
  std::vector<pid_t> left = korvex_test::live_group_members(child);
  EXPECT_TRUE(left.empty()) << "processes of the group still running: " << left.size();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// A missing program gives the OS text with error 2; base `/` fails with the message "log
// directory"; a regular file used as a directory yields a single-entry chain.
TEST(Capture, StartAndLogErrors) {
  TempDir dir;
  Command missing;
  missing.argv = {"korvex-no-such-program"};
  auto result = kp::capture(missing, dir / "tests", 30, kp::Group::Shared);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().alternate(), "start test process: No such file or directory (os error 2)");

  auto root = kp::capture(sh("true"), "/", 30, kp::Group::Shared);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().alternate(), "log directory");

  korvex_test::write_file(dir / "file", "");
  auto blocked = kp::capture(sh("true"), dir / "file" / "sub" / "tests", 30, kp::Group::Shared);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().chain.size(), 1u);
}

// `out` is not created here, so `run` must create the log directory itself.
AdapterRequest local_request(const TempDir& dir) {
  AdapterRequest request;
  request.root = dir / "repo";
  request.cwd = dir / "repo" / "pkg";
  request.output = dir / "out";
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(request.cwd);
  return request;
}

// Locally, program and arguments pass unchanged and the loopback URL is not rewritten. `cat` adds
// nothing, so stdin gives no input. Log name "a.b" yields `a.stdout`, not `a.b.stdout`.
TEST(Run, LocalCommandIsUnchangedAndDottedLogNameLosesItsExtension) {
  TempDir dir;
  auto request = local_request(dir);
  request.env = {{"KORVEX_RUN_TEST_VAR", "http://127.0.0.1:1/x"}};
  std::string arg = (dir / "repo" / "file").string();
  // "sh" fills `$0` for `-c`, so `arg` becomes `$1`.
  auto ok = kp::run(request, "/bin/sh",
                    {"-c", "pwd; printf '%s\\n' \"$1\" \"$KORVEX_RUN_TEST_VAR\"; cat; exit 0", "sh", arg}, "a.b");
  ASSERT_TRUE(ok.has_value()) << ok.error().alternate();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(korvex_test::read_file(dir / "out" / "a.stdout"),
            request.cwd.string() + "\n" + arg + "\nhttp://127.0.0.1:1/x\n");
  EXPECT_TRUE(fs::exists(dir / "out" / "a.stderr"));
  EXPECT_FALSE(fs::exists(dir / "out" / "a.b.stdout"));

  auto failed = kp::run(request, "/bin/sh", {"-c", "exit 2"}, "fail");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

// The nearest ancestor of `root` holding a `.git` directory wins, `root` itself included. `repo/a`
// has only a `.git` file, so from `repo/a/b` the answer is `repo`.
TEST(MountRoot, NearestAncestorWithGitDirectory) {
  TempDir dir;
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "a" / "b");
  korvex_test::write_file(dir / "repo" / "a" / ".git", "gitdir: elsewhere\n");  // a file does not count
  fs::create_directories(dir / "lone");
  AdapterRequest request;
  request.root = dir / "repo" / "a" / "b";
  EXPECT_EQ(kp::mount_root(request), dir / "repo");
  request.root = dir / "repo";
  EXPECT_EQ(kp::mount_root(request), dir / "repo");
  // Outside any repository (temp dirs are not inside a checkout) the root stays.
  request.root = dir / "lone";
  // Skip rather than fail when the temp directory sits in a checkout, since mount_root would then
  // find that checkout.
  if (kp::mount_root(request) != dir / "lone") GTEST_SKIP() << "temporary directory lies inside a git checkout";
}

// Replacement is plain text, with no path boundary: `/korvex-no-such-repo-old/x` becomes
// `/workspace-old/x`. Every occurrence in a string is replaced, relative paths stay, and Local
// mode changes nothing.
TEST(Mapped, PlainTextReplacementOnlyInContainerExecution) {
  AdapterRequest request;
  request.root = "/korvex-no-such-repo";
  request.execution = ExecutionMode::Container;
  EXPECT_EQ(kp::mapped(request, "/korvex-no-such-repo/a:/korvex-no-such-repo/b"), "/workspace/a:/workspace/b");
  EXPECT_EQ(kp::mapped(request, "/korvex-no-such-repo-old/x"), "/workspace-old/x");
  EXPECT_EQ(kp::mapped(request, "relative/x"), "relative/x");
  request.execution = ExecutionMode::Local;
  EXPECT_EQ(kp::mapped(request, "/korvex-no-such-repo/a"), "/korvex-no-such-repo/a");
}

// The fake docker found first on PATH writes its arguments to docker.log one per line. Its `run`
// exit status comes from KORVEX_FAKE_DOCKER_RUN_STATUS, unset by default.
class ContainerRun : public testing::Test {
 protected:
  TempDir dir;
  fs::path repo = dir / "repo";
  fs::path docker_log = dir / "docker.log";
  // Members initialize in declaration order, so `dir` exists before `repo` and `docker_log` are
  // built from it.
  ScopedEnv path{"PATH", korvex_test::fakes_dir().string() + ":" + env_or_empty("PATH")};
  ScopedEnv log{"KORVEX_FAKE_DOCKER_LOG", docker_log.string()};
  ScopedEnv run_status{"KORVEX_FAKE_DOCKER_RUN_STATUS", std::nullopt};

  AdapterRequest request() {
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "svc" / "api");
    AdapterRequest r;
    r.project = "svc";
    r.package = "api";
    r.phase = "unit";
    // `root` is `repo/svc`, but the mount is `repo`, the `.git` ancestor; the workdir is cwd
    // relative to it, `/workspace/svc/api`.
    r.root = repo / "svc";
    r.cwd = repo / "svc" / "api";
    r.output = dir / "out";
    r.execution = ExecutionMode::Container;
    r.options["image"] = "rust:1.80";
    r.env = {{"API_URL", "http://127.0.0.1:8080/v1"},
             {"DATA", (repo / "data").string()},
             {"DB", "postgres://localhost:5432/db"},
             {"HOST_ONLY", "127.0.0.1 localhost"}};
    return r;
  }

  std::vector<std::string> expected_argv(const std::string& label, const std::string& name) {
    return {"run", "--rm", "--init", "--add-host", "host.docker.internal:host-gateway", "--label", label, "--name", name, "-v",
            repo.string() + ":/workspace", "-w", "/workspace/svc/api",
            "-e", "API_URL=http://host.docker.internal:8080/v1",
            "-e", "DATA=/workspace/data",
            "-e", "DB=postgres://host.docker.internal:5432/db",
            "-e", "HOST_ONLY=127.0.0.1 localhost",
            "rust:1.80", "/workspace/bin/tool", "test", "/workspace/a:/workspace/b", "/workspace-old/x", "---"};
  }
};

// Without KORVEX_RUN_ID the label value is empty and the name has an empty run field, hence
// "korvex--svc-api-unit". With one, the name is korvex-<run>-<project>-<package>-<phase>.
TEST_F(ContainerRun, ExactDockerArguments) {
  struct Case {
    std::optional<std::string> run_id;
    std::string label;
    std::string name;
  };
  for (const auto& c : {Case{std::nullopt, "korvex.run=", "korvex--svc-api-unit"},
                        Case{"20260101-abc", "korvex.run=20260101-abc", "korvex-20260101-abc-svc-api-unit"}}) {
    SCOPED_TRACE(c.label);
    // Removed so each case compares only its own docker call.
    fs::remove(docker_log);
    ScopedEnv run_id("KORVEX_RUN_ID", c.run_id);
    auto r = request();
    std::string root = repo.string();
    auto ok = kp::run(r, root + "/bin/tool", {"test", root + "/a:" + root + "/b", root + "-old/x"}, "tests");
    ASSERT_TRUE(ok.has_value()) << ok.error().alternate();
    EXPECT_TRUE(*ok);
    EXPECT_EQ(lines_of(korvex_test::read_file(docker_log)), expected_argv(c.label, c.name));
    EXPECT_TRUE(fs::exists(dir / "out" / "tests.stdout"));
  }
}

// Docker allows letters, digits, "_", "." and "-" in a name; package names may hold more.
TEST(ContainerName, RunPackageAndPhaseWithWhatANameCannotHoldReplaced) {
  // A space and `@` and `/` each become `_`, while `.` stays: "web shop" gives "web_shop" and
  // "@shop/ui.kit" gives "_shop_ui.kit".
  ScopedEnv run_id("KORVEX_RUN_ID", "20260101-120000-00ab12");
  AdapterRequest r;
  r.project = "web shop";
  r.package = "@shop/ui.kit";
  r.phase = "integration";
  EXPECT_EQ(kp::container_name(r), "korvex-20260101-120000-00ab12-web_shop-_shop_ui.kit-integration");
  // Each of the two escaped bytes becomes one `_`, giving "caf__".
  r.package = "caf\xc3\xa9";
  EXPECT_EQ(kp::container_name(r), "korvex-20260101-120000-00ab12-web_shop-caf__-integration");
}

// A client killed while the engine was still creating its container: the first removal finds no
// container, and the container appears a moment later; removal looks again until it has it.
TEST(RemoveContainer, LooksAgainForAContainerTheEngineWasStillCreating) {
  TempDir dir;
  const fs::path calls = dir / "calls";
  // For the first two calls the fake answers "No such container" on stderr with exit 0. From the
  // third it prints the name (`$3` after `rm -f`), so removal stops after exactly three calls.
  korvex_test::write_executable(dir / "bin" / "docker",
                                "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                    "'\nif [ $(wc -l < '" + calls.string() +
                                    "') -lt 3 ]; then echo \"Error response from daemon: No such container: $3\" >&2; exit 0; fi\n"
                                    "echo \"$3\"\n");
  ScopedEnv path("PATH", (dir / "bin").string() + ":" + env_or_empty("PATH"));
  ScopedEnv run_id("KORVEX_RUN_ID", "r1");
  AdapterRequest r;
  r.project = "svc";
  r.package = "api";
  r.phase = "unit";
  kp::remove_container(r);
  EXPECT_EQ(lines_of(korvex_test::read_file(calls)),
            std::vector<std::string>(3, "rm -f korvex-r1-svc-api-unit"));
}

TEST_F(ContainerRun, DockerExitStatusIsTheResult) {
  // Docker exiting with 5 yields false as a value, not an error.
  ScopedEnv status("KORVEX_FAKE_DOCKER_RUN_STATUS", "5");
  auto ok = kp::run(request(), "cargo", {"test"}, "tests");
  ASSERT_TRUE(ok.has_value()) << ok.error().alternate();
  EXPECT_FALSE(*ok);
}

// A missing image and a non-string image (5) both fail before docker runs or any log file is made.
TEST_F(ContainerRun, ImageMustBeAString) {
  for (auto image : {std::optional<nlohmann::json>(), std::optional<nlohmann::json>(5)}) {
    auto r = request();
    r.options.erase("image");
    if (image) r.options["image"] = *image;
    auto result = kp::run(r, "cargo", {"test"}, "tests");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().alternate(), "container execution requires options.image");
    EXPECT_FALSE(fs::exists(docker_log)) << "nothing started";
    EXPECT_FALSE(fs::exists(dir / "out" / "tests.stdout")) << "no log files";
  }
}

}  // namespace
