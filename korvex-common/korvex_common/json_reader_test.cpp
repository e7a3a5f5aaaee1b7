/*
 * Checks the reader's failures against a table of texts and their full messages. It then checks
 * that parsing keeps repeated keys in text order and classes numbers by range, and it covers the
 * value descriptions and the lenient lookups on nlohmann values.
 */
#include "korvex_common/json_reader.hpp"

#include <gtest/gtest.h>

using namespace korvex_common::json_reader;

TEST(JsonReader, SyntaxErrorTable) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().alternate(), c.error) << c.text;
  }
}

TEST(JsonReader, KeepsDuplicatesOrderAndDecodesEscapes) {
  // The array holds 2^64, one past the largest unsigned value, and -0, which cannot be Negative
  // because that kind only holds values below zero, so both come back as Float.
  auto node = parse(R"( {"b":1,"a":[true,null,-2,1.5,18446744073709551616,-0],"b":"\u00e9\ud83d\ude00\n"} )");
  ASSERT_TRUE(node) << node.error().alternate();
  ASSERT_EQ(node->members.size(), 3u);
  EXPECT_EQ(node->members[0].key, "b");
  EXPECT_EQ(node->members[2].key, "b");
  // The escapes are decoded to UTF-8 bytes, with the surrogate pair joined into one character.
  EXPECT_EQ(node->members[2].value.string, "\xc3\xa9\xf0\x9f\x98\x80\n");
  const auto& items = node->members[1].value.items;
  EXPECT_EQ(items[2].kind, Node::Kind::Negative);
  EXPECT_EQ(items[3].kind, Node::Kind::Float);
  EXPECT_EQ(items[4].kind, Node::Kind::Float);  // beyond u64
  EXPECT_EQ(describe(items[5]), "floating point `-0.0`");
  // As an nlohmann value the last of a repeated key wins.
  auto value = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, Descriptions) {
  auto d = [](const char* text) { return describe(*parse(text)); };
  EXPECT_EQ(d("null"), "null");
  EXPECT_EQ(d("true"), "boolean `true`");
  EXPECT_EQ(d("5"), "integer `5`");
  EXPECT_EQ(d("-5"), "integer `-5`");
  EXPECT_EQ(d("1.0"), "floating point `1.0`");
  EXPECT_EQ(d("1.5"), "floating point `1.5`");
  // Large floats are printed in full digits, not with an exponent, and still end in ".0".
  EXPECT_EQ(d("1e20"), "floating point `100000000000000000000.0`");
  EXPECT_EQ(d("0.001"), "floating point `0.001`");
  EXPECT_EQ(d(R"("a\"b")"), "string \"a\\\"b\"");
  EXPECT_EQ(d("[]"), "sequence");
  EXPECT_EQ(d("{}"), "map");
}

TEST(JsonLookups, PassOverWhatIsMissingOrMistyped) {
  const auto doc = nlohmann::json::parse(R"({"a": [1], "s": "x", "n": 5})");
  // The lookups return pointers into the document itself, so they compare equal to the addresses
  // of its members.
  EXPECT_EQ(member(doc, "a"), &doc["a"]);
  EXPECT_EQ(member(doc, "missing"), nullptr);
  EXPECT_EQ(member(nlohmann::json::array({1}), "a"), nullptr);
  EXPECT_EQ(array_member(doc, "a"), &doc["a"]);
  EXPECT_EQ(array_member(doc, "s"), nullptr);
  EXPECT_EQ(string_member(doc, "s"), "x");
  // A member that is present but has the wrong type reads as absent, the same as a missing one.
  EXPECT_EQ(string_member(doc, "n"), std::nullopt);
  EXPECT_EQ(string_member(nlohmann::json("s"), "s"), std::nullopt);
}
