/*
 * Exercises the error library. An Error keeps a chain of messages that each context call extends
 * outward: message gives the outermost, and alternate joins the whole chain with ": ". The tests
 * check that with_context and transform act on only one side of a Result. They also check that
 * os_error appends the system's text and code, and that KORVEX_TRY and KORVEX_TRY_ASSIGN return a
 * failure unchanged.
 */
#include "korvex_common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

using korvex_common::error::Error;
using korvex_common::error::Result;

TEST(Error, ShortFormIsOutermostAndAlternateJoinsTheChain) {
  // Each context call becomes the new outermost message, so the chain reads outermost first when
  // joined.
  Error e = Error("EOF while parsing").context("parse test.yaml").context("load /repo");
  EXPECT_EQ(e.message(), "load /repo");
  EXPECT_EQ(e.alternate(), "load /repo: parse test.yaml: EOF while parsing");
}

TEST(Error, WithContextWrapsErrorsAndPassesValues) {
  Result<int> ok = 3;
  // A success passes through with_context with its value as it was; the label appears nowhere.
  EXPECT_EQ(*korvex_common::error::with_context(ok, "outer"), 3);
  Result<int> bad = korvex_common::error::fail("inner");
  auto wrapped = korvex_common::error::with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().alternate(), "outer: inner");
}

TEST(Error, OsErrorCarriesTheCode) {
  auto e = korvex_common::error::os_error("read /x", ENOENT);
  // ENOENT is 2 on Linux; the suffix gives the raw number after the system's words.
  EXPECT_EQ(e.alternate(), "read /x: No such file or directory (os error 2)");
}

TEST(Error, TransformMapsValuesAndPassesErrorsUntouched) {
  using korvex_common::error::Status;
  using korvex_common::error::transform;
  auto length = [](const std::string& text) { return text.size(); };
  EXPECT_EQ(*transform(Result<std::string>("four"), length), 4u);
  // The failure keeps both of its messages in order, so transform neither adds nor drops context
  // on the error side.
  auto failed = transform(Result<std::string>(korvex_common::error::fail(Error("inner").context("outer"))), length);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().alternate(), "outer: inner");

  // A void result calls `f` with nothing; a void `f` gives a status.
  int calls = 0;
  EXPECT_EQ(*transform(Status(), [&] { return ++calls; }), 1);
  EXPECT_TRUE(transform(Result<int>(2), [&](int n) { calls += n; }));
  EXPECT_EQ(calls, 3);
  // A failed status does not call f, so calls stays at 3: 1 from the void call plus 2 from n.
  EXPECT_FALSE(transform(Status(korvex_common::error::fail("no")), [&] { ++calls; }));
  EXPECT_EQ(calls, 3);

  // An rvalue's value is moved into `f`, an lvalue's is only lent.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  EXPECT_EQ(*transform(owned, [](const std::unique_ptr<int>& p) { return *p; }), 7);
  // Only lent: owned still holds its pointer after the call.
  ASSERT_NE(*owned, nullptr);
  auto moved = transform(std::move(owned), [](std::unique_ptr<int> p) { return p; });
  EXPECT_EQ(**moved, 7);
}

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return korvex_common::error::fail("not a digit");
  return c - '0';
}

korvex_common::error::Status check_digit(char c) {
  KORVEX_TRY(parse_digit(c));
  return {};
}

Result<int> twice(char c) {
  KORVEX_TRY_ASSIGN(const int digit, parse_digit(c));
  return digit * 2;
}

Result<std::unique_ptr<int>> boxed(char c) {
  Result<int> digit = parse_digit(c);
  KORVEX_TRY(digit);
  return std::make_unique<int>(*digit);
}

Result<int> unboxed(char c) {
  std::unique_ptr<int> value;
  KORVEX_TRY_ASSIGN(value, boxed(c));  // a move-only value, into a variable declared before
  return *value;
}

}  // namespace

TEST(Error, TryPassesTheErrorOnUntouchedAndTheValueThrough) {
  EXPECT_TRUE(check_digit('4').has_value());
  EXPECT_EQ(check_digit('x').error().alternate(), "not a digit");
  EXPECT_EQ(*twice('4'), 8);
  EXPECT_EQ(twice('x').error().alternate(), "not a digit");
  EXPECT_EQ(*unboxed('7'), 7);
  // Comparing chain directly shows that no context was added on the way through boxed and unboxed.
  EXPECT_EQ(unboxed('x').error().chain, std::vector<std::string>{"not a digit"});
}
