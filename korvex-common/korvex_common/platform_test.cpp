/*
 * Tests for the platform helpers: locating the running executable, deciding whether opened files
 * can be shown from DISPLAY and WAYLAND_DISPLAY, running the opener found on PATH, making
 * close-on-exec pipes, ending a group when its parent dies, and sleeping while a child runs.
 * FakeOpener links a recording program under the name xdg-open in a bin directory placed first on
 * PATH, and points KORVEX_RECORD_DIR at where that program records what it was run with. Each test
 * sets the variables it depends on through ScopedEnv objects for its own scope.
 */
#include "korvex_common/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace platform = korvex_common::platform;
using korvex_test::ScopedEnv;

namespace {

// A directory with a recording `xdg-open` first on PATH.
struct FakeOpener {
  // Declared first so that it is built before the two variables below, which name paths inside it.
  korvex_test::TempDir dir;
  ScopedEnv path{"PATH", korvex_test::path_with_first(dir / "bin")};
  ScopedEnv record{"KORVEX_RECORD_DIR", (dir / "record").string()};
  FakeOpener() {
    std::filesystem::create_directories(dir / "bin");
    // The recorder is reached only through this link, so the program it records is the link's
    // path, which RunsXdgOpenWithThePathAsItsOnlyArgument checks.
    std::filesystem::create_symlink(korvex_test::recorder(), dir / "bin" / "xdg-open");
  }
};

}  // namespace

TEST(Platform, CurrentExeIsThisTestProgram) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().alternate();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

TEST(Platform, OpensOnlyInAGraphicalSession) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool opens;
  };
  // Unset and empty both count as no session; either variable alone set to a non-empty value is
  // enough.
  for (const Case& c : {Case{std::nullopt, std::nullopt, false}, Case{"", "", false}, Case{":0", std::nullopt, true},
                        Case{std::nullopt, "wayland-0", true}}) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    // The message names the failing case, with "-" standing for an unset variable.
    EXPECT_EQ(platform::can_show_opened_files(), c.opens) << c.display.value_or("-") << " " << c.wayland.value_or("-");
  }
}

TEST(Platform, RunsXdgOpenWithThePathAsItsOnlyArgument) {
  FakeOpener fake;
  ScopedEnv display("DISPLAY", ":0");
  // The directory name holds a space and the file never exists: the path must reach the opener as
  // one argument.
  auto page = fake.dir / "a dir" / "index.html";
  auto exit = platform::open_file(page);
  ASSERT_TRUE(exit) << exit.error().alternate();
  // The outer result is whether starting worked, the inner optional whether anything was started
  // at all.
  ASSERT_TRUE(exit->has_value());
  EXPECT_TRUE((*exit)->success());
  EXPECT_EQ(korvex_test::read_file(fake.dir / "record" / "argv"), page.string() + "\n");
  EXPECT_EQ(korvex_test::read_file(fake.dir / "record" / "program"), (fake.dir / "bin" / "xdg-open").string() + "\n");
}

TEST(Platform, WithoutASessionNothingIsStarted) {
  FakeOpener fake;
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  auto exit = platform::open_file(fake.dir / "index.html");
  ASSERT_TRUE(exit);
  // Without a session the call succeeds with nothing started, and the recorder never ran because
  // its record directory was never created.
  EXPECT_FALSE(exit->has_value());
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "record"));
}

TEST(Platform, ReportsTheOpenersExitAndAMissingOpener) {
  FakeOpener fake;
  ScopedEnv display("DISPLAY", ":0");
  {
    // The test expects the recorder to end with status 4 while this is set; open_file reports that
    // status as the exit rather than as an error.
    ScopedEnv then("KORVEX_RECORD_THEN", "exit 4");
    auto exit = platform::open_file(fake.dir / "index.html");
    ASSERT_TRUE(exit && exit->has_value());
    EXPECT_EQ((*exit)->code, 4);
  }
  // PATH now names a directory that does not exist, so no opener can be found and the error must
  // name xdg-open.
  ScopedEnv path("PATH", (fake.dir / "nothing").string());
  auto missing = platform::open_file(fake.dir / "index.html");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().alternate().find("xdg-open"), std::string::npos) << missing.error().alternate();
}

TEST(Platform, PipeEndsAreCloseOnExecAndConnected) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().alternate();
  // Both ends must carry FD_CLOEXEC so that no started program inherits them.
  for (const int fd : {pipe->read.get(), pipe->write.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  // Closing the only write end gives the reader end of file, so read_fd returns the single byte
  // instead of blocking.
  pipe->write.reset();
  EXPECT_EQ(korvex_common::files::read_fd(pipe->read.get()).value(), "x");
}

// A process that leads its own group ends the group when its parent is killed; one that does not
// lead its group is never armed, so a group that is not its own is never ended.
TEST(Platform, EndsItsOwnGroupWhenItsParentIsKilled) {
  // A forked child stays in this process's group, so it does not lead one and must not be armed:
  // it exits 0 only when the call returns false.
  pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) ::_exit(platform::end_group_with_parent() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "armed outside a group of its own";

  korvex_test::TempDir dir;
  const std::filesystem::path leader_file = dir / "leader";
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // Three levels: this forked parent, a leader in a group of its own below it, and a sleep in the
  // leader's group below that.
  if (parent == 0) {
    if (::fork() == 0) {
      ::setpgid(0, 0);
      if (!platform::end_group_with_parent()) ::_exit(3);
      if (::fork() == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Written under a temporary name and renamed, so the reader never sees a partly written pid.
      korvex_test::write_file(dir / "leader.tmp", std::to_string(::getpid()) + "\n");
      std::filesystem::rename(dir / "leader.tmp", leader_file);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  const pid_t leader = korvex_test::read_pid(leader_file);
  ASSERT_GT(leader, 0) << "the group never started";
  // Killing the leader's parent is what should end the whole group, with both the leader and its
  // sleep.
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  const std::vector<pid_t> left = korvex_test::live_group_members(leader, std::chrono::seconds(3));
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the group left";
  // Clean up whatever survived so that a failure leaves no process behind.
  if (!left.empty()) ::kill(-leader, SIGKILL);
}

// A wait that polls learns of the child's exit at once instead of sleeping out its interval.
TEST(Platform, SleepingWhileAChildRunsEndsWithTheChild) {
  using Clock = std::chrono::steady_clock;
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  auto started = Clock::now();
  platform::sleep_while_running(running, std::chrono::milliseconds(200));
  // 190 rather than 200 ms leaves room for timer slack.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(190)) << "a running child sleeps the whole time";

  ::kill(running, SIGKILL);
  started = Clock::now();
  // The child is killed but not reaped, and the sleep must still notice its end; 10 s is well
  // below the 20 s asked for.
  platform::sleep_while_running(running, std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << "an ended child wakes the sleep";
  int status = 0;
  EXPECT_EQ(::waitpid(running, &status, 0), running);
}
