#include "korvex_common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using korvex_common::error::Error;
using korvex_common::error::Result;

TEST(Error, ShortFormIsOutermostAndAlternateJoinsTheChain) {
  Error e = Error("EOF while parsing").context("parse test.yaml").context("load /repo");
  EXPECT_EQ(e.message(), "load /repo");
  EXPECT_EQ(e.alternate(), "load /repo: parse test.yaml: EOF while parsing");
}

TEST(Error, WithContextWrapsErrorsAndPassesValues) {
  Result<int> ok = 3;
  EXPECT_EQ(*korvex_common::error::with_context(ok, "outer"), 3);
  Result<int> bad = korvex_common::error::fail("inner");
  auto wrapped = korvex_common::error::with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().alternate(), "outer: inner");
}

TEST(Error, OsErrorCarriesTheCode) {
  auto e = korvex_common::error::os_error("read /x", ENOENT);
  EXPECT_EQ(e.alternate(), "read /x: No such file or directory (os error 2)");
}
