#include "korvex_common/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace platform = korvex_common::platform;
using korvex_test::ScopedEnv;

namespace {

// A directory with a recording `xdg-open` first on PATH.
struct FakeOpener {
  korvex_test::TempDir dir;
  ScopedEnv path{"PATH", korvex_test::path_with_first(dir / "bin")};
  ScopedEnv record{"KORVEX_RECORD_DIR", (dir / "record").string()};
  FakeOpener() {
    std::filesystem::create_directories(dir / "bin");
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
  for (const Case& c : {Case{std::nullopt, std::nullopt, false}, Case{"", "", false}, Case{":0", std::nullopt, true},
                        Case{std::nullopt, "wayland-0", true}}) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(platform::can_show_opened_files(), c.opens) << c.display.value_or("-") << " " << c.wayland.value_or("-");
  }
}

TEST(Platform, RunsXdgOpenWithThePathAsItsOnlyArgument) {
  FakeOpener fake;
  ScopedEnv display("DISPLAY", ":0");
  auto page = fake.dir / "a dir" / "index.html";
  auto exit = platform::open_file(page);
  ASSERT_TRUE(exit) << exit.error().alternate();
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
  EXPECT_FALSE(exit->has_value());
  EXPECT_FALSE(std::filesystem::exists(fake.dir / "record"));
}

TEST(Platform, ReportsTheOpenersExitAndAMissingOpener) {
  FakeOpener fake;
  ScopedEnv display("DISPLAY", ":0");
  {
    ScopedEnv then("KORVEX_RECORD_THEN", "exit 4");
    auto exit = platform::open_file(fake.dir / "index.html");
    ASSERT_TRUE(exit && exit->has_value());
    EXPECT_EQ((*exit)->code, 4);
  }
  ScopedEnv path("PATH", (fake.dir / "nothing").string());
  auto missing = platform::open_file(fake.dir / "index.html");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().alternate().find("xdg-open"), std::string::npos) << missing.error().alternate();
}

TEST(Platform, PipeEndsAreCloseOnExecAndConnected) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe) << pipe.error().alternate();
  for (const int fd : {pipe->read.get(), pipe->write.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  pipe->write.reset();
  EXPECT_EQ(korvex_common::files::read_fd(pipe->read.get()).value(), "x");
}
