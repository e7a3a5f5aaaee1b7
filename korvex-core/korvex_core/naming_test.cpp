/*
 * Tests for the naming functions: a table of names checked against the TestId they parse to, a
 * table of rejected names checked against their exact error chain, slug cases with their expected
 * results, and a round trip of test_name through parse_test_name.
 */
#include "korvex_core/naming.hpp"

#include <gtest/gtest.h>

namespace korvex_core::naming {
namespace {

struct Good {
  std::string name;
  TestId expected;
};
// Makes gtest label each parameterized case by its name instead of dumping the struct's bytes.
void PrintTo(const Good& param, std::ostream* os) { *os << param.name; }

class ParsesTestName : public ::testing::TestWithParam<Good> {};

TEST_P(ParsesTestName, IntoItsParts) {
  auto parsed = parse_test_name(GetParam().name);
  // ASSERT stops the test before the failed result is dereferenced and prints the parser's
  // message.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, GetParam().expected);
}

// The last case shows that only one trailing "_test" is stripped, so the test part stays "c_test".
INSTANTIATE_TEST_SUITE_P(
    Naming, ParsesTestName,
    ::testing::Values(Good{"a_project_b_suite_c_test", {"a", "b", "c", "a_project_b_suite_c_test"}},
                      // The first "_project_" ends the project, the last "_suite_" ends the suite.
                      Good{"a_project_b_project_c_suite_d_test", {"a", "b_project_c", "d", "a_project_b_project_c_suite_d_test"}},
                      Good{"a_project_b_suite_c_suite_d_test", {"a", "b_suite_c", "d", "a_project_b_suite_c_suite_d_test"}},
                      Good{"api_project_login_suite_rejects_bad_password_test",
                           {"api", "login", "rejects_bad_password", "api_project_login_suite_rejects_bad_password_test"}},
                      Good{"a_project_b_suite_c_test_test", {"a", "b", "c_test", "a_project_b_suite_c_test_test"}}));

struct Bad {
  std::string name;
  std::string message;
};
// PrintToString quotes and escapes the name, so the empty name and the one with raw high bytes
// still give a readable case label.
void PrintTo(const Bad& param, std::ostream* os) { *os << ::testing::PrintToString(param.name); }

class RejectsTestName : public ::testing::TestWithParam<Bad> {};

TEST_P(RejectsTestName, WithTheExactMessage) {
  const auto& [name, message] = GetParam();
  auto parsed = parse_test_name(name);
  ASSERT_FALSE(parsed.has_value());
  // Comparing the whole chain proves the parser fails with exactly one message and adds no
  // context.
  EXPECT_EQ(parsed.error().chain, std::vector<std::string>{message});
}

Bad must_end(std::string name) {
  return {name, "korvex name `" + name + "` must end with `_test`; expected {project}_project_{suite}_suite_{test}_test"};
}
Bad must_match(std::string name) {
  return {name, "korvex name `" + name + "` must match {project}_project_{suite}_suite_{test}_test"};
}

// "", "test" and "a_project_b_suite_c_Test" fail the case-sensitive suffix check; "_test" passes
// it but leaves nothing to split; the last name fails only because its suite is empty, so its high
// bytes are not what is rejected.
INSTANTIATE_TEST_SUITE_P(Naming, RejectsTestName,
                         ::testing::Values(must_end("abcd"), must_end("a_project_b_suite_c_Test"), must_end(""),
                                           must_end("test"), must_match("_test"), must_match("a_project_b_suite__test"),
                                           must_match("_project_b_suite_c_test"), must_match("a_project__suite_c_test"),
                                           must_match("a_suite_b_test"), must_match("a_project_b_test"),
                                           must_match("a_suite_b_project_c_test"),
                                           must_match(std::string("\xff\xfe_project_") + "_suite_x_test")));

TEST(Naming, TitlesBecomeTestParts) {
  struct Case {
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"Creates a User!", "creates_a_user"},
      {"Adds two numbers!", "adds_two_numbers"},
      {"\xc3\x9c" "ber", "ber"},  // Über: the non-ASCII letter is a separator
      {"Gr\xc3\xb6\xc3\x9f" "e pr\xc3\xbc" "fen", "gr_e_pr_fen"},  // Größe prüfen
      {"!!", "unnamed"},
      {"", "unnamed"},
      {"--x--", "x"},
      {"a  -  b", "a_b"},
      {"Step 2 of 10", "step_2_of_10"},
      {"snake_case", "snake_case"},
  };
  // Streaming the title names the failing case, since the loop runs all cases in one test.
  for (const auto& c : cases) EXPECT_EQ(slug(c.title), c.want) << c.title;
}

TEST(Naming, TestNamesParseBackIntoTheirParts) {
  const std::string name = test_name("demo", "unit", "adds_two_numbers");
  EXPECT_EQ(name, "demo_project_unit_suite_adds_two_numbers_test");
  // full_name must equal the string test_name built, so the two functions agree on the grammar.
  EXPECT_EQ(parse_test_name(name).value(), (TestId{"demo", "unit", "adds_two_numbers", name}));
}

}  // namespace
}  // namespace korvex_core::naming
