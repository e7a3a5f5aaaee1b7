#include "korvex_common/file_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace file_lock = korvex_common::file_lock;
namespace files = korvex_common::files;
using korvex_test::TempDir;

files::OwnedFd open_dir(const fs::path& dir) { return files::OwnedFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)); }

TEST(FileLock, SecondHolderWaitsOnceAndGivesUpAtTheLimit) {
  TempDir dir;
  const files::OwnedFd at = open_dir(dir.path());
  int waits = 0;
  const auto count_wait = [&] { ++waits; };
  auto first = file_lock::lock_in(at.get(), "lock", 0, count_wait);
  ASSERT_TRUE(first) << first.error().alternate();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "lock"));

  // Locks belong to open files, so a second open in this process competes like another process.
  const auto started = std::chrono::steady_clock::now();
  auto second = file_lock::lock_in(at.get(), "lock", 1, count_wait);
  ASSERT_TRUE(second) << second.error().alternate();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(waits, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // Let go while another waits: it goes on.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->reset();
  });
  auto third = file_lock::lock_in(at.get(), "lock", 10, count_wait);
  release.join();
  ASSERT_TRUE(third) << third.error().alternate();
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(waits, 2);
}

TEST(FileLock, RemovedLockFileIsTakenAfreshAndALinkIsNotFollowed) {
  TempDir dir;
  const files::OwnedFd at = open_dir(dir.path());
  auto held = file_lock::lock_in(at.get(), "lock", 0, [] {});
  ASSERT_TRUE(held && held->has_value());
  // The holder's file went: a new one under the name is free, and the old holder keeps nothing of it.
  fs::remove(dir / "lock");
  auto fresh = file_lock::lock_in(at.get(), "lock", 0, [] {});
  ASSERT_TRUE(fresh) << fresh.error().alternate();
  EXPECT_TRUE(fresh->has_value());

  korvex_test::write_file(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "linked");
  auto linked = file_lock::lock_in(at.get(), "linked", 0, [] {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().alternate(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(korvex_test::read_file(dir / "target"), "kept");
}

}  // namespace
