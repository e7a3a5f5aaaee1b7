/*
 * Tests for the guarded TOML parse: a plain manifest, nesting past the limit, and a framed syntax
 * error.
 */
#include "korvex_core/toml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace doc = korvex_core::toml_document;

TEST(TomlDocument, ParsesAManifest) {
  auto table = doc::parse("[package]\nname = \"demo\"\n");
  ASSERT_TRUE(table) << table.error().alternate();
  EXPECT_EQ((*table)["package"]["name"].value<std::string>(), "demo");
}

// A 400 kB dotted key of 200,000 segments would have the parser recurse past any stack.
TEST(TomlDocument, NestingPastTheLimitIsAParseErrorNotACrash) {
  std::string key = "a";
  for (int i = 1; i < 200'000; ++i) key += ".a";
  // The three texts pass the limit by a dotted key under a header, by a header itself, and by
  // 200000 opening brackets of an array value; each must come back as a framed error.
  for (const std::string& text : {"[package.metadata]\n" + key + " = 1\n", "[" + key + "]\n",
                                  "x = " + std::string(200'000, '[') + "\n"}) {
    auto table = doc::parse(text);
    ASSERT_FALSE(table);
    EXPECT_TRUE(table.error().message().starts_with("TOML parse error at line ")) << table.error().message();
    EXPECT_NE(table.error().message().find("recursion limit exceeded: more than 128 nested tables and arrays"),
              std::string::npos);
  }
}

TEST(TomlDocument, ASyntaxErrorIsFramedWithItsLine) {
  auto table = doc::parse("a = 1\nb = \n");
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().message().starts_with("TOML parse error at line 2, column ")) << table.error().message();
  EXPECT_NE(table.error().message().find("2 | b = "), std::string::npos) << table.error().message();
}
