/*
 * Runs each handler test in a forked copy of the test process, so the handler's `_exit` and
 * SIGKILLs hit the fork and not the test runner. The fork installs the handler, starts a shell in
 * a process group of its own and is then signalled by the parent. Children pass their pids through
 * a `.tmp` file renamed into place, so the parent never reads a half-written number. The parent
 * then checks the fork's exit status and that the group's processes are gone, and kills any
 * survivor itself so no long sleep outlives the run.
 */
#include "korvex_common/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "korvex_common/files.hpp"
#include "korvex_common/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace interrupt = korvex_common::interrupt;
namespace proc = korvex_common::process;
using korvex_test::process_gone;
using korvex_test::TempDir;

namespace {

// Waits for `program` and checks it ended the way an interrupted run ends.
void expect_interrupted_exit(pid_t program, int want = 130) {
  int status = 0;
  // Blocks until the fork ends, so a handler that failed to end the program hangs the test here
  // instead of failing it.
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  // A death by the signal's default action fails here: the handler must end the program through
  // `_exit` with a status.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), want);
}

// The names in a directory.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // Only entry names are collected, so an empty set means the directory holds nothing at all.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// `Group::Own` gives the shell a process group of its own, and spawn then records that group.
// `Group::Shared` keeps it in ours, where nothing is recorded.
proc::Command sh(const std::string& script, proc::Group group) {
  proc::Command command;
  command.argv = {"/bin/sh", "-c", script};
  command.group = group;
  return command;
}

TEST(InterruptGroups, RecordAndForget) {
  // Ids of 0 and below are refused before any slot is touched, so the free count taken next is
  // unaffected.
  EXPECT_FALSE(interrupt::record_group(0));
  EXPECT_FALSE(interrupt::record_group(-5));
  // Counts are compared with the free count measured now, not with the slot total, so slots held
  // elsewhere in the run do not matter.
  const std::size_t free = korvex_test::free_group_slots();
  ASSERT_GT(free, 0u);
  // Recording only stores the id: with no interrupt noted in this process, no process with that id
  // needs to exist.
  ASSERT_TRUE(interrupt::record_group(4242424));
  EXPECT_EQ(korvex_test::free_group_slots(), free - 1);
  interrupt::forget_group(4242424);
  EXPECT_EQ(korvex_test::free_group_slots(), free);
}

TEST(InterruptGroups, GroupChildRecordedUntilReaped) {
  const std::size_t free = korvex_test::free_group_slots();
  // Reaped by wait().
  auto waited = proc::spawn(sh("sleep 0.2", proc::Group::Own), -1, -1);
  ASSERT_TRUE(waited.has_value()) << waited.error().alternate();
  EXPECT_EQ(korvex_test::free_group_slots(), free - 1);
  ASSERT_TRUE(waited->wait().has_value());
  EXPECT_EQ(korvex_test::free_group_slots(), free);

  // Reaped by try_wait(): still recorded while it runs.
  auto polled = proc::spawn(sh("sleep 0.2", proc::Group::Own), -1, -1);
  ASSERT_TRUE(polled.has_value());
  // The outer layer carries an error and the inner optional is empty while the child still runs,
  // so the group stays recorded.
  auto first = polled->try_wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(korvex_test::free_group_slots(), free - 1);
  // Both layers must hold a value, meaning the child was reaped within the limit; reaping frees
  // the slot.
  auto exit = proc::wait_with_limit(*polled, 30);
  ASSERT_TRUE(exit.has_value() && exit->has_value());
  EXPECT_TRUE((*exit)->success());
  EXPECT_EQ(korvex_test::free_group_slots(), free);

  // A child in our own group gets Ctrl-C from the terminal itself.
  auto plain = proc::spawn(sh("exit 0", proc::Group::Shared), -1, -1);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(korvex_test::free_group_slots(), free);
  ASSERT_TRUE(plain->wait().has_value());
}

TEST(InterruptHandler, SigtermKillsRecordedGroupAndExitsWith130) {
  TempDir dir;
  const fs::path pids = dir / "pids";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // Only the fork runs this branch. Each way out is `_exit` with its own code (3 install, 4 spawn,
  // 5 child ended by itself), so a wrong status names the failing step.
  if (program == 0) {
    // The interrupted program: a group child whose own child sleeps.
    if (!interrupt::install()) ::_exit(3);
    // `$$` is the group leader and `$!` its background sleeper in the same group. Both pids are
    // written to one line before the rename.
    auto child = proc::spawn(sh("sleep 300 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" + pids.string() +
                                    ".tmp' '" + pids.string() + "'; wait",
                                proc::Group::Own),
                             -1, -1);
    if (!child) ::_exit(4);
    (void)child->wait();
    ::_exit(5);
  }
  std::string text;
  // Polls at most 400 times, 25 ms apart (about 10 seconds), for the renamed pid file.
  for (int i = 0; i < 400 && text.empty(); ++i) {
    text = korvex_test::read_file(pids);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(text.empty()) << "the group child never started";
  // `stol` stops at the space, giving the leader; the sleeper's pid starts one byte past it.
  pid_t leader = static_cast<pid_t>(std::stol(text));
  pid_t sleeper = static_cast<pid_t>(std::stol(text.substr(text.find(' ') + 1)));

  // Only the fork is signalled. The sleeper can die only through the handler's SIGKILL to the
  // whole group.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_interrupted_exit(program);
  EXPECT_TRUE(process_gone(leader));
  EXPECT_TRUE(process_gone(sleeper));
  // Cleanup only: a group the handler missed is killed here.
  if (!process_gone(leader)) ::kill(-leader, SIGKILL);
}

TEST(InterruptHandler, DeferredInterruptKillsGroupsAndLetsTheProgramFinish) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path noted = dir / "noted";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    if (!interrupt::install()) ::_exit(3);
    // With the deferral held, the first SIGINT kills the group but only notes the request, so
    // `wait()` returns and the fork runs on.
    interrupt::Deferral deferral;
    auto child = proc::spawn(sh("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                    pid_file.string() + "'; exec sleep 300",
                                proc::Group::Own),
                             -1, -1);
    if (!child) ::_exit(4);
    (void)child->wait();  // ends when the handler kills the group
    // Status 5 means the handler never noted the signal.
    if (!interrupt::requested()) ::_exit(5);
    // The file proves that code after the interrupt ran before the program ended.
    korvex_test::write_file(noted, "yes");
    interrupt::exit_interrupted();
  }
  pid_t leader = korvex_test::read_pid(pid_file);
  ASSERT_GT(leader, 0) << "the group child never started";
  ASSERT_EQ(::kill(program, SIGINT), 0);
  expect_interrupted_exit(program);
  EXPECT_EQ(korvex_test::read_file(noted), "yes");
  EXPECT_TRUE(process_gone(leader));
}

TEST(InterruptHandler, SecondInterruptEndsADeferredProgramAtOnce) {
  TempDir dir;
  const fs::path ready = dir / "ready";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    if (!interrupt::install()) ::_exit(3);
    interrupt::Deferral deferral;
    // `ready` exists before the parent signals, so the first SIGTERM surely arrives while the
    // deferral is held.
    korvex_test::write_file(dir / "ready.tmp", std::to_string(::getpid()) + "\n");
    std::filesystem::rename(dir / "ready.tmp", ready);
    // Stuck somewhere without a check: only the second signal can end it.
    for (;;) ::pause();
  }
  ASSERT_EQ(korvex_test::read_pid(ready), program);
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  // Gives the first signal 100 ms to be handled; WNOHANG returning 0 means the fork still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(program, &status, WNOHANG), 0) << "the first signal must only be noted";
  // A request is already noted, so the handler's compare-exchange on `pending` fails and it ends
  // the program.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_interrupted_exit(program);
}

// A program that holds a deferral and starts, while sparing, a group child running `script`; it
// ends itself after the child once the interrupt was noted.
pid_t start_sparing_program(const std::string& script) {
  // Callers assert that the returned pid is positive.
  pid_t program = ::fork();
  if (program == 0) {
    if (!interrupt::install()) ::_exit(3);
    interrupt::Deferral deferral;
    std::optional<proc::Child> child;
    {
      // Only the spawn must happen while the Sparing lives, because `record_group` reads the
      // sparing count as it records.
      interrupt::Sparing sparing;
      auto started = proc::spawn(sh(script, proc::Group::Own), -1, -1);
      if (!started) ::_exit(4);
      // Moved out so the child outlives the Sparing's block.
      child.emplace(std::move(*started));
    }
    (void)child->wait();
    if (!interrupt::requested()) ::_exit(5);
    interrupt::exit_interrupted();
  }
  return program;
}

// Prefixes `rest` with writing the shell's pid through a renamed `.tmp` file.
std::string pid_then(const fs::path& pid_file, const std::string& rest) {
  return "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
         "'; " + rest;
}

TEST(InterruptHandler, SparedGroupOutlivesTheFirstInterruptOfADeferral) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path done = dir / "done";
  // The script sleeps 0.3 s after its pid is written and only then writes `done`, so the SIGINT
  // lands in between.
  pid_t program = start_sparing_program(pid_then(pid_file, "sleep 0.3; echo done > '" + done.string() + "'"));
  ASSERT_GT(program, 0);
  ASSERT_GT(korvex_test::read_pid(pid_file), 0) << "the group child never started";
  ASSERT_EQ(::kill(program, SIGINT), 0);
  expect_interrupted_exit(program);
  // `done` can only exist if the spared group outlived the first SIGINT.
  EXPECT_EQ(korvex_test::read_file(done), "done\n");
}

TEST(InterruptHandler, SecondInterruptKillsTheSparedGroup) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  pid_t program = start_sparing_program(pid_then(pid_file, "exec sleep 300"));
  ASSERT_GT(program, 0);
  const pid_t leader = korvex_test::read_pid(pid_file);
  ASSERT_GT(leader, 0) << "the group child never started";
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Signal 0 only checks that the leader still exists.
  EXPECT_EQ(::kill(leader, 0), 0) << "the first signal must spare the group";
  // With a request already noted, the handler now kills the spared groups too and exits.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  expect_interrupted_exit(program);
  EXPECT_TRUE(process_gone(leader));
  if (!process_gone(leader)) ::kill(-leader, SIGKILL);
}

// The signal came while a deferral was held but before the group was started (an adapter about to
// be spawned): the group is killed as it is recorded, instead of running to its end.
TEST(InterruptHandler, GroupStartedAfterAHeldBackInterruptIsKilledAtOnce) {
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    if (!interrupt::install()) ::_exit(3);
    interrupt::Deferral deferral;
    ::raise(SIGINT);
    if (!interrupt::requested()) ::_exit(5);
    // Outside a Sparing, `record_group` sees the pending signal and kills the new group as it
    // records it.
    auto child = proc::spawn(sh("exec sleep 30", proc::Group::Own), -1, -1);
    if (!child) ::_exit(4);
    // A limit of 10 against `sleep 30`: a value inside means the group was killed, not that it
    // finished.
    auto exit = proc::wait_with_limit(*child, 10);
    if (!exit || !exit->has_value()) ::_exit(6);  // still running at the limit
    interrupt::exit_interrupted();
  }
  expect_interrupted_exit(program);
}

// A page half written when the signal comes: its temporary file goes with the program, whichever
// signal ends it, at once or (under a deferral) at the next check.
TEST(InterruptHandler, RemovesTheTemporaryFileOfAReplacementInProgress) {
  struct Case {
    int signal;
    bool deferred;
    int status;
  };
  // One immediate case per signal, and a deferred SIGHUP that checks that the noted signal's
  // status 129 reaches `exit_interrupted`.
  for (const Case& c : {Case{SIGINT, false, 130}, Case{SIGTERM, false, 130}, Case{SIGHUP, false, 129},
                        Case{SIGHUP, true, 129}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal << (c.deferred ? " deferred" : ""));
    TempDir dir;
    const fs::path pages = dir / "reports";
    fs::create_directories(pages);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      if (!interrupt::install()) ::_exit(3);
      // The optional creates the deferral only in the deferred case, yet keeps it alive until the
      // fork exits.
      std::optional<interrupt::Deferral> deferral;
      if (c.deferred) deferral.emplace();
      auto page = korvex_common::files::Replacement::begin(pages / "phases.html");
      if (!page) ::_exit(4);
      page->buffer() = "<html>";
      if (!page->spill()) ::_exit(4);
      korvex_test::write_file(dir / "ready.tmp", std::to_string(::getpid()) + "\n");
      std::filesystem::rename(dir / "ready.tmp", dir / "ready");
      if (!c.deferred) {
        // Immediate case: the handler removes the recorded temporaries and exits while the fork
        // waits in `pause()`.
        for (;;) ::pause();
      }
      while (!interrupt::requested()) ::pause();
      interrupt::exit_interrupted();
    }
    ASSERT_EQ(korvex_test::read_pid(dir / "ready"), program);
    // Exactly one entry, the page being written; after the signal the directory must be empty.
    ASSERT_EQ(names_in(pages).size(), 1u) << "the page is being written";
    ASSERT_EQ(::kill(program, c.signal), 0);
    expect_interrupted_exit(program, c.status);
    EXPECT_EQ(names_in(pages), std::set<std::string>{});
  }
}

}  // namespace
