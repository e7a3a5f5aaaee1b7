/*
 * Tests the environment functions against real process variables set through
 * `korvex_test::ScopedEnv` guards, each test using its own KORVEX_TEST_ names.
 */
#include "korvex_common/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace env = korvex_common::env;

TEST(Env, NonUtf8ValuesCountAsUnset) {
  korvex_test::ScopedEnv good("KORVEX_TEST_GOOD", "value");
  // A 0xFF byte never appears in UTF-8, so this value must read as unset.
  korvex_test::ScopedEnv bad("KORVEX_TEST_BAD", std::string("\xFF\xFE"));
  korvex_test::ScopedEnv empty("KORVEX_TEST_EMPTY", "");
  EXPECT_EQ(env::var("KORVEX_TEST_GOOD"), "value");
  EXPECT_FALSE(env::var("KORVEX_TEST_BAD"));
  // An empty value is still set: `var` gives "", yet `is_set_nonempty` treats it as off.
  EXPECT_EQ(env::var("KORVEX_TEST_EMPTY"), "");
  EXPECT_FALSE(env::is_set_nonempty("KORVEX_TEST_EMPTY"));
  EXPECT_FALSE(env::var("KORVEX_TEST_NEVER_SET"));
  auto all = env::vars();
  auto has = [&](const std::string& name) {
    return std::any_of(all.begin(), all.end(), [&](const auto& kv) { return kv.first == name; });
  };
  EXPECT_TRUE(has("KORVEX_TEST_GOOD"));
  // `vars` drops the non-UTF-8 variable by the same rule as `var`.
  EXPECT_FALSE(has("KORVEX_TEST_BAD"));
}

TEST(Env, FlagIsOneOrTrueInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only the exact texts "1" and "true" in any case are on; leading or trailing spaces, extra
  // digits, "yes", unset and non-UTF-8 values are all off.
  const Case cases[] = {
      {"1", true},      {"true", true},   {"TRUE", true},  {"tRuE", true},   {std::nullopt, false},
      {"", false},      {"0", false},     {"yes", false},  {" 1", false},    {"true ", false},
      {"11", false},    {"false", false}, {std::string("\xFF"), false},
  };
  for (const Case& c : cases) {
    korvex_test::ScopedEnv set("KORVEX_TEST_FLAG", c.value);
    EXPECT_EQ(env::flag("KORVEX_TEST_FLAG"), c.on) << c.value.value_or("(unset)");
  }
}

TEST(Env, DefaultsGiveWayToWhatTheProgramSet) {
  korvex_test::ScopedEnv guard_own("KORVEX_TEST_OWN", std::nullopt);
  korvex_test::ScopedEnv guard_default("KORVEX_TEST_DEFAULT", std::nullopt);
  // No `set_var` has named this variable yet, so the default is applied.
  EXPECT_TRUE(env::set_default_var("KORVEX_TEST_OWN", "default"));
  env::set_var("KORVEX_TEST_OWN", "own");
  // Once `set_var` has recorded the name, the default is refused and the value stays "own".
  EXPECT_FALSE(env::set_default_var("KORVEX_TEST_OWN", "default"));
  EXPECT_EQ(env::var("KORVEX_TEST_OWN"), "own");
  // A default replaces an earlier default.
  EXPECT_TRUE(env::set_default_var("KORVEX_TEST_DEFAULT", "first"));
  EXPECT_TRUE(env::set_default_var("KORVEX_TEST_DEFAULT", "second"));
  EXPECT_EQ(env::var("KORVEX_TEST_DEFAULT"), "second");
}

TEST(Env, NamePartsWithoutEqualsOrNul) {
  EXPECT_TRUE(env::can_be_in_name("demo-api_1"));
  EXPECT_TRUE(env::can_be_in_name(""));
  EXPECT_FALSE(env::can_be_in_name("a=b"));
  // The view needs an explicit length of 3 to keep the NUL inside it.
  EXPECT_FALSE(env::can_be_in_name(std::string_view("a\0b", 3)));
}
