#include "korvex_common/platform.hpp"

#include <gtest/gtest.h>

TEST(Platform, CurrentExeIsThisTestProgram) {
  auto exe = korvex_common::platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().alternate();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}
