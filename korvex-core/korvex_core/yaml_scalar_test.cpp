/*
 * Checks the scalar rules in four ways: a table of plain texts against resolve_plain, direct value
 * checks of the number and boolean parsers, a table of texts against needs_quotes, and node-level
 * checks on scalars parsed from one-line YAML mappings through config_yaml_read.
 */
#include "korvex_core/yaml_scalar.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "korvex_core/config_yaml_read.hpp"

namespace korvex_core::yaml_scalar {
namespace {

// One row of the table: a plain text and the kind it must resolve to.
struct PlainCase {
  const char* text;
  PlainKind kind;
};

class ResolvePlain : public ::testing::TestWithParam<PlainCase> {};

// The text is streamed on failure so that the failing row is named.
TEST_P(ResolvePlain, FollowsTheCoreSchema) { EXPECT_EQ(resolve_plain(GetParam().text), GetParam().kind) << GetParam().text; }

// The rows cover the accepted spellings of null and booleans (three each), YAML 1.1 words such as
// "yes" as texts, base prefixes and their digits, the 64-bit limits on either side, and the
// special floats. "0x" is a text because its prefix has no digit after it, and its leading zero
// then rules it out as a decimal.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResolvePlain,
    ::testing::Values(PlainCase{"", PlainKind::Null}, PlainCase{"~", PlainKind::Null}, PlainCase{"null", PlainKind::Null},
                      PlainCase{"Null", PlainKind::Null}, PlainCase{"NULL", PlainKind::Null},
                      PlainCase{"nULL", PlainKind::Text}, PlainCase{"true", PlainKind::Boolean},
                      PlainCase{"False", PlainKind::Boolean}, PlainCase{"TRUE", PlainKind::Boolean},
                      PlainCase{"yes", PlainKind::Text}, PlainCase{"tRUE", PlainKind::Text},
                      PlainCase{"5432", PlainKind::Integer}, PlainCase{"-7", PlainKind::Integer},
                      PlainCase{"+0", PlainKind::Integer}, PlainCase{"0x1F", PlainKind::Integer},
                      PlainCase{"0o17", PlainKind::Integer}, PlainCase{"0b101", PlainKind::Integer},
                      PlainCase{"0b102", PlainKind::Text}, PlainCase{"0123", PlainKind::Text},
                      PlainCase{"-0123", PlainKind::Text}, PlainCase{"0x", PlainKind::Text},
                      PlainCase{"18446744073709551615", PlainKind::Integer},
                      PlainCase{"-9223372036854775808", PlainKind::Integer},
                      PlainCase{"-9223372036854775809", PlainKind::Float},
                      PlainCase{"18446744073709551616", PlainKind::Float}, PlainCase{"1.0", PlainKind::Float},
                      PlainCase{"1e5", PlainKind::Float}, PlainCase{"-.5", PlainKind::Float},
                      PlainCase{".inf", PlainKind::Float}, PlainCase{"-.Inf", PlainKind::Float},
                      PlainCase{"+.INF", PlainKind::Float}, PlainCase{".NaN", PlainKind::Float},
                      PlainCase{"-.nan", PlainKind::Text}, PlainCase{"+-1", PlainKind::Text},
                      PlainCase{"1e999", PlainKind::Text}, PlainCase{"main", PlainKind::Text},
                      PlainCase{"1.2.3", PlainKind::Text}));

TEST(YamlScalar, NumbersKeepTheirValues) {
  // The sign comes before the base prefix and is kept apart from the magnitude.
  auto negative = parse_integer("-0x10");
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->negative);
  EXPECT_EQ(negative->magnitude, 16u);
  // 2^64 already overflows the integer parser, unlike -2^63 - 1, which parses and only fails
  // fits_64_bits.
  EXPECT_EQ(parse_integer("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_float("-.inf"), -INFINITY);
  EXPECT_TRUE(std::isnan(*parse_float(".nan")));
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_boolean("False"), false);
  EXPECT_EQ(parse_boolean("True"), true);
  // YAML 1.1 booleans such as "on" are not booleans here.
  EXPECT_EQ(parse_boolean("on"), std::nullopt);
}

struct QuoteCase {
  const char* text;
  bool quoted;
};

class NeedsQuotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(NeedsQuotes, WhatWouldNotReadBackAsTheSameText) {
  EXPECT_EQ(needs_quotes(GetParam().text), GetParam().quoted) << GetParam().text;
}

// "0123" needs no quotes because it already resolves as a text and holds no character that breaks
// a plain scalar. "a#b" is plain, while "a #b" would start a comment.
INSTANTIATE_TEST_SUITE_P(Rules, NeedsQuotes,
                         ::testing::Values(QuoteCase{"main", false}, QuoteCase{"0123", false}, QuoteCase{"a-b: c", true},
                                           QuoteCase{"-x", false}, QuoteCase{"- x", true}, QuoteCase{"", true},
                                           QuoteCase{"null", true}, QuoteCase{"5432", true}, QuoteCase{"a #b", true},
                                           QuoteCase{"a#b", false}, QuoteCase{"...", true}, QuoteCase{"@x", true},
                                           QuoteCase{"x:", true}, QuoteCase{"tab\t", true}));

// The first value of a one-key mapping, as a document tree holds it.
config_node::Node value_of(const std::string& yaml) {
  // A failed or empty parse records a failure and returns a default node instead of dereferencing
  // the result.
  auto document = config_yaml_read::parse_document(yaml);
  EXPECT_TRUE(document && *document) << yaml;
  return document && *document ? (**document).entries.at(0).value : config_node::Node{};
}

TEST(YamlScalar, NodesResolveByStyleAndTag) {
  EXPECT_EQ(string_value(value_of("a: main\n")), "main");
  EXPECT_EQ(string_value(value_of("a: '5432'\n")), "5432");
  EXPECT_EQ(string_value(value_of("a: !!str 5432\n")), "5432");
  // The non-specific `!` tag makes even `true` a string.
  EXPECT_EQ(string_value(value_of("a: ! true\n")), "true");
  EXPECT_EQ(string_value(value_of("a: 5432\n")), std::nullopt);
  EXPECT_EQ(string_value(value_of("a: ~\n")), std::nullopt);
  // A custom tag gives no string, and a flow sequence is no scalar at all.
  EXPECT_EQ(string_value(value_of("a: !custom x\n")), std::nullopt);
  EXPECT_EQ(string_value(value_of("a: [x]\n")), std::nullopt);

  EXPECT_EQ(integer_bits(value_of("a: 8080\n")), 8080u);
  EXPECT_EQ(integer_bits(value_of("a: !!int 0x10\n")), 16u);
  // -1 comes back as its two's-complement bits.
  EXPECT_EQ(integer_bits(value_of("a: -1\n")), UINT64_MAX);
  EXPECT_EQ(integer_bits(value_of("a: '8080'\n")), std::nullopt);
  EXPECT_EQ(integer_bits(value_of("a: !!str 8080\n")), std::nullopt);
  // -2^63 - 1 fits no 64-bit type, so it is no integer.
  EXPECT_EQ(integer_bits(value_of("a: -9223372036854775809\n")), std::nullopt);

  EXPECT_TRUE(is_null(value_of("a: Null\n")));
  // The null tag makes a null whatever the text, while quoting takes the null meaning away.
  EXPECT_TRUE(is_null(value_of("a: !!null x\n")));
  EXPECT_FALSE(is_null(value_of("a: 'null'\n")));
  // Only a key with nothing after it is empty; an empty quoted text and `~` are not.
  EXPECT_TRUE(is_empty(value_of("a:\n")));
  EXPECT_FALSE(is_empty(value_of("a: ''\n")));
  EXPECT_FALSE(is_empty(value_of("a: ~\n")));
}

}  // namespace
}  // namespace korvex_core::yaml_scalar
