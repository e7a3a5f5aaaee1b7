/*
 * Tests for running child processes: output() over a table of commands, start failures reported as
 * errors rather than statuses, status() with input from a file, spawn() writing straight into
 * files, and the waits and runs with a time limit. They check how process groups are made and
 * killed, and that nothing of a group outlives its limit. The sh helper runs a script through `sh
 * -c`.
 */
#include "korvex_common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace proc = korvex_common::process;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

// The script is one argument, so the shell rather than the caller splits it.
proc::Command sh(const std::string& script) {
  proc::Command command;
  command.argv = {"sh", "-c", script};
  return command;
}

struct OutputCase {
  std::string name;
  std::function<proc::Command(const TempDir&)> command;
  std::function<void(const proc::Output&, const TempDir&)> check;
};

TEST(ProcessOutput, Table) {
  // Set in our own environment so that the "environment set and removed" case can see it deleted
  // in the child.
  ScopedEnv removed("KORVEX_PROCESS_TEST_REMOVED", "present");
  // 1 MiB is more than a pipe holds, so cat's output must be drained while its input is still
  // being fed, or both sides would stall.
  const std::string big(1 << 20, 'x');
  const std::vector<OutputCase> cases = {
      {"both streams captured",
       [](const TempDir&) { return sh("printf out; printf err >&2"); },
       [](const proc::Output& o, const TempDir&) {
         EXPECT_EQ(o.out, "out");
         EXPECT_EQ(o.err, "err");
         EXPECT_TRUE(o.exit.success());
       }},
      {"standard input fed",
       [](const TempDir&) {
         proc::Command c;
         c.argv = {"cat"};
         c.stdin_data = "line one\nline two\n";
         return c;
       },
       [](const proc::Output& o, const TempDir&) { EXPECT_EQ(o.out, "line one\nline two\n"); }},
      {"no standard input reads as empty",
       [](const TempDir&) {
         proc::Command c;
         c.argv = {"cat"};
         return c;
       },
       [](const proc::Output& o, const TempDir&) {
         EXPECT_EQ(o.out, "");
         EXPECT_TRUE(o.exit.success());
       }},
      {"non-zero exit is a result",
       [](const TempDir&) { return sh("exit 7"); },
       [](const proc::Output& o, const TempDir&) {
         EXPECT_EQ(o.exit.code, 7);
         EXPECT_FALSE(o.exit.success());
       }},
      {"working directory",
       [](const TempDir& dir) {
         // Both sides are resolved through symlinks (pwd -P and canonical), because the temporary
         // directory's path may contain one.
         auto c = sh("pwd -P");
         c.cwd = dir.path();
         return c;
       },
       [](const proc::Output& o, const TempDir& dir) { EXPECT_EQ(o.out, fs::canonical(dir.path()).string() + "\n"); }},
      {"environment set and removed",
       [](const TempDir&) {
         // `${VAR-unset}` gives "unset" only when the variable is absent, which tells a removed
         // variable from an empty one.
         auto c = sh("printf '%s|%s' \"$KORVEX_PROCESS_TEST_SET\" \"${KORVEX_PROCESS_TEST_REMOVED-unset}\"");
         c.env = {{"KORVEX_PROCESS_TEST_SET", "value"}, {"KORVEX_PROCESS_TEST_REMOVED", std::nullopt}};
         return c;
       },
       [](const proc::Output& o, const TempDir&) { EXPECT_EQ(o.out, "value|unset"); }},
      {"cleared environment keeps only the overrides",
       [](const TempDir&) {
         proc::Command c;
         c.argv = {"/usr/bin/env"};
         c.clear_env = true;
         // The whole output is this one line, so nothing of our environment reached the child.
         c.env = {{"ONLY", "1"}};
         return c;
       },
       [](const proc::Output& o, const TempDir&) { EXPECT_EQ(o.out, "ONLY=1\n"); }},
      {"large output on both streams",
       [](const TempDir&) { return sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 100 /dev/zero"); },
       [](const proc::Output& o, const TempDir&) {
         EXPECT_EQ(o.out.size(), 3000100u);
         EXPECT_EQ(o.err.size(), 3000000u);
       }},
      {"large input echoed while output drains",
       [&big](const TempDir&) {
         proc::Command c;
         c.argv = {"cat"};
         c.stdin_data = big;
         return c;
       },
       [&big](const proc::Output& o, const TempDir&) { EXPECT_EQ(o.out.size(), big.size()); }},
      {"signalled child",
       [](const TempDir&) { return sh("kill -TERM $$"); },
       [](const proc::Output& o, const TempDir&) {
         EXPECT_EQ(o.exit.code, -1);
         EXPECT_EQ(o.exit.signal, SIGTERM);
         EXPECT_FALSE(o.exit.success());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, passed to both its command and its check.
    TempDir dir;
    auto result = proc::output(c.command(dir));
    ASSERT_TRUE(result.has_value()) << result.error().alternate();
    c.check(*result, dir);
  }
}

TEST(ProcessOutput, MissingProgramIsAnErrorNotStatus127) {
  proc::Command c;
  c.argv = {"korvex-no-such-program-anywhere"};
  auto result = proc::output(c);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "could not start `korvex-no-such-program-anywhere`");
  // The start failure is the ENOENT of the spawn, not the 127 a shell would exit with; message()
  // holds only the context, alternate() the cause as well.
  EXPECT_NE(result.error().alternate().find("(os error 2)"), std::string::npos) << result.error().alternate();

  auto status = proc::status(c);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "could not start `korvex-no-such-program-anywhere`");
}

TEST(ProcessStatus, ExitCodeAndStandardInputFromFile) {
  TempDir dir;
  korvex_test::write_file(dir / "in.txt", "42");
  // The shell reads "42" from the file and exits with it.
  auto c = sh("read n; exit $n");
  c.stdin_file = dir / "in.txt";
  auto exit = proc::status(c);
  ASSERT_TRUE(exit.has_value()) << exit.error().alternate();
  EXPECT_EQ(exit->code, 42);
}

TEST(ProcessSpawn, OutputGoesStraightIntoFiles) {
  TempDir dir;
  auto out = proc::create_output_file(dir / "x.stdout");
  auto err = proc::create_output_file(dir / "x.stderr");
  ASSERT_TRUE(out && err);
  auto child = proc::spawn(sh("printf hello; printf oops >&2; exit 3"), out->get(), err->get());
  ASSERT_TRUE(child.has_value()) << child.error().alternate();
  // 30 s is far beyond what the script needs; the exit arrives long before.
  auto exit = proc::wait_with_limit(*child, 30);
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(exit->has_value());
  EXPECT_EQ((*exit)->code, 3);
  EXPECT_EQ(korvex_test::read_file(dir / "x.stdout"), "hello");
  EXPECT_EQ(korvex_test::read_file(dir / "x.stderr"), "oops");
  // Waiting again after the exit was seen gives the same exit rather than an error.
  auto again = child->wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 3);
}

TEST(ProcessSpawn, OutputFileIsTruncated) {
  TempDir dir;
  korvex_test::write_file(dir / "log", "old content that is long");
  auto file = proc::create_output_file(dir / "log");
  ASSERT_TRUE(file.has_value());
  // Truncated when opened, before anything is written.
  EXPECT_EQ(korvex_test::read_file(dir / "log"), "");
  auto missing = proc::create_output_file(dir / "no" / "such" / "dir");
  ASSERT_FALSE(missing.has_value());
  // create_output_file adds no context: the message is the system error alone.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(ProcessSpawn, StartFailureIsTheBareSystemError) {
  proc::Command c;
  c.argv = {"/nonexistent/korvex-program"};
  auto child = proc::spawn(c, -1, -1);
  ASSERT_FALSE(child.has_value());
  // Unlike output() and status(), spawn() gives the bare system error with no "could not start"
  // context.
  EXPECT_EQ(child.error().alternate(), "No such file or directory (os error 2)");

  auto fed = sh("true");
  fed.stdin_data = "x";
  // spawn() refuses stdin_data before starting anything.
  EXPECT_FALSE(proc::spawn(fed, -1, -1).has_value());
}

TEST(ProcessSpawn, AFailedSetupCallIsItsError) {
  // A descriptor beyond any the process can have: the dup2 action is refused before the start.
  auto child = proc::spawn(sh("true"), 1 << 30, -1);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().alternate(), "Bad file descriptor (os error 9)");
}

TEST(ProcessInput, AChildThatStopsReadingEndsNormally) {
  // More than a pipe holds, to a child that reads none of it: our writes meet a closed pipe.
  auto c = sh("exit 3");
  // The child exits without reading; the writes then fail with EPIPE instead of killing the test
  // with SIGPIPE, and both calls report exit 3.
  c.stdin_data = std::string(1 << 20, 'x');
  auto output = proc::output(c);
  ASSERT_TRUE(output) << output.error().alternate();
  EXPECT_EQ(output->exit.code, 3);
  auto status = proc::status(c);
  ASSERT_TRUE(status) << status.error().alternate();
  EXPECT_EQ(status->code, 3);
}

TEST(ProcessSpawn, LimitZeroGivesUpAtTheFirstPoll) {
  proc::Command c;
  c.argv = {"sleep", "30"};
  auto child = proc::spawn(c, -1, -1);
  ASSERT_TRUE(child.has_value());
  auto begin = std::chrono::steady_clock::now();
  // With a limit of 0 the first try_wait finds the child running and 0 elapsed seconds already
  // reach the limit, so no sleep happens.
  auto exit = proc::wait_with_limit(*child, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto waited = child->wait();
  ASSERT_TRUE(waited.has_value());
  // kill() sends SIGKILL to the child alone, and wait() reports it as the ending signal.
  EXPECT_EQ(waited->signal, SIGKILL);
}

TEST(ProcessSpawn, NewProcessGroupAndGroupKill) {
  auto c = sh("sleep 30");
  c.group = proc::Group::Own;
  auto child = proc::spawn(c, -1, -1);
  ASSERT_TRUE(child.has_value());
  // In a group of its own, the group id equals the child's pid.
  EXPECT_EQ(::getpgid(child->id()), child->id());
  // Kills the shell and its sleep together by group.
  auto killed = proc::kill_group(child->id());
  ASSERT_TRUE(killed.has_value()) << killed.error().alternate();
  EXPECT_TRUE(killed->success());
  auto waited = child->wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->signal, SIGKILL);
}

TEST(ProcessSpawn, WithoutGroupFlagChildSharesOurGroup) {
  // `sleep` itself, not a shell around it: killing the child then leaves nothing running.
  proc::Command sleep;
  sleep.argv = {"sleep", "30"};
  auto child = proc::spawn(sleep, -1, -1);
  ASSERT_TRUE(child.has_value());
  // Without Group::Own the child stays in our process group.
  EXPECT_EQ(::getpgid(child->id()), ::getpgrp());
  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());
}

TEST(ProcessWithLimit, CapturesBothStreamsAndTheExit) {
  // 300000 bytes would fill a pipe nobody reads; the limited run captures through temporary files
  // and reads them back.
  auto big = sh("head -c 300000 /dev/zero | tr '\\0' x; printf err >&2; exit 3");
  auto result = proc::output_with_limit(big, 30);
  ASSERT_TRUE(result.has_value()) << result.error().alternate();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->out, std::string(300000, 'x')) << "more than a pipe holds";
  EXPECT_EQ((*result)->err, "err");
  EXPECT_EQ((*result)->exit.code, 3);

  auto status = proc::status_with_limit(sh("exit 4"), 30);
  ASSERT_TRUE(status.has_value()) << status.error().alternate();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code, 4);
}

TEST(ProcessWithLimit, PastTheLimitTheWholeGroupIsKilled) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  // The grandchild would keep running if only the direct child were killed.
  auto c = sh("sleep 30 & echo $! >'" + pid_file.string() + "'; wait");
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "output_with_limit" : "status_with_limit");
    fs::remove(pid_file);
    auto begin = std::chrono::steady_clock::now();
    bool timed_out = false;
    if (capture) {
      // A 1 s limit against a 30 s sleep: the result is nullopt, and the whole run must end well
      // within 10 s.
      auto result = proc::output_with_limit(c, 1);
      ASSERT_TRUE(result.has_value()) << result.error().alternate();
      timed_out = !result->has_value();
    } else {
      auto result = proc::status_with_limit(c, 1);
      ASSERT_TRUE(result.has_value()) << result.error().alternate();
      timed_out = !result->has_value();
    }
    EXPECT_TRUE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    pid_t grandchild = korvex_test::read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    // The grandchild must be gone too, not only the shell.
    EXPECT_TRUE(korvex_test::process_gone(grandchild));
  }
}

TEST(ProcessWithLimit, AStartedChildPastItsLimitIsKilledAndReaped) {
  for (proc::Group group : {proc::Group::Shared, proc::Group::Own}) {
    SCOPED_TRACE(group == proc::Group::Own ? "own group" : "shared group");
    auto c = sh("sleep 30");
    c.group = group;
    auto child = proc::spawn(c, -1, -1);
    ASSERT_TRUE(child.has_value()) << child.error().alternate();
    // A limit of 0 kills the child at once; group_kill is set only when the child leads its own
    // group.
    auto ended = proc::status_with_limit(*child, 0);
    ASSERT_TRUE(ended.has_value()) << ended.error().alternate();
    EXPECT_FALSE(ended->exit.has_value());
    ASSERT_EQ(ended->group_kill.has_value(), group == proc::Group::Own) << "only a group is killed as one";
    if (ended->group_kill) {
      EXPECT_TRUE(ended->group_kill->has_value() && (*ended->group_kill)->success());
    }
    // Reaped already: waiting gives the exit it had.
    auto waited = child->wait();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->signal, SIGKILL);
  }

  auto quick = proc::spawn(sh("exit 5"), -1, -1);
  ASSERT_TRUE(quick.has_value());
  // The child exits within the limit and shares our group, so no group kill is recorded.
  auto ended = proc::status_with_limit(*quick, 30);
  ASSERT_TRUE(ended.has_value() && ended->exit.has_value());
  EXPECT_EQ(ended->exit->code, 5);
  EXPECT_FALSE(ended->group_kill.has_value());
}

TEST(ProcessWithLimit, MissingProgramIsAStartError) {
  proc::Command c;
  c.argv = {"korvex-no-such-program"};
  auto result = proc::output_with_limit(c, 5);
  ASSERT_FALSE(result.has_value());
  // The limited runs wrap a start failure in the same "could not start" context as output().
  EXPECT_EQ(result.error().message(), "could not start `korvex-no-such-program`");
  EXPECT_FALSE(proc::status_with_limit(c, 5).has_value());
}

}  // namespace
