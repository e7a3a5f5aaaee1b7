#include "korvex_common/files.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace files = korvex_common::files;
using korvex_test::TempDir;

TEST(FileBytes, WriteThenReadKeepsEveryByte) {
  TempDir dir;
  // Past one read buffer, with NUL and bytes that are not UTF-8.
  std::string bytes(200000, 'x');
  bytes[7] = '\0';
  bytes[70000] = '\xff';
  ASSERT_TRUE(files::write_bytes(dir / "f", bytes));
  auto read = files::read_bytes(dir / "f");
  ASSERT_TRUE(read) << read.error().alternate();
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(files::read_utf8(dir / "f").error().alternate(), "stream did not contain valid UTF-8");
}

TEST(FileBytes, WriteTruncatesAndEmptyIsEmpty) {
  TempDir dir;
  ASSERT_TRUE(files::write_bytes(dir / "f", "a longer first version"));
  ASSERT_TRUE(files::write_bytes(dir / "f", "short"));
  EXPECT_EQ(*files::read_utf8(dir / "f"), "short");
  ASSERT_TRUE(files::write_bytes(dir / "f", ""));
  EXPECT_EQ(*files::read_bytes(dir / "f"), "");
}

TEST(FileBytes, ErrorsAreTheSystemsMessageAlone) {
  TempDir dir;
  EXPECT_EQ(files::read_bytes(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
  EXPECT_EQ(files::read_utf8(dir / "missing").error().alternate(), "No such file or directory (os error 2)");
  EXPECT_EQ(files::read_bytes(dir.path()).error().alternate(), "Is a directory (os error 21)");
  EXPECT_EQ(files::write_bytes(dir / "no" / "f", "x").error().alternate(), "No such file or directory (os error 2)");
  EXPECT_EQ(files::write_bytes(dir.path(), "x").error().alternate(), "Is a directory (os error 21)");
}
