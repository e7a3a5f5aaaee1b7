#include "korvex_common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace text = korvex_common::text;

TEST(Text, Utf8ValidationAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC3", false, r},                          // truncated at the end
      {"\xE2\x82", false, r},                      // maximal subpart replaced once
      {"\xED\xA0\x80", false, r + r + r},          // surrogate: each byte invalid
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, r + r},                  // overlong
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(text::lossy_utf8(c.input), c.lossy) << c.input;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(text::trim("\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8"), "word");  // NBSP, ideographic space, line sep
  EXPECT_EQ(text::trim("\xE2\x80\x8Bword"), "\xE2\x80\x8Bword");           // zero-width space is not white
  EXPECT_EQ(text::trim_start("  a "), "a ");
  EXPECT_EQ(text::trim_end("  a "), "  a");
  EXPECT_EQ(text::trim("\xFF "), "\xFF");
  EXPECT_EQ(text::trim(""), "");
}

TEST(Text, IntegerGrammar) {
  EXPECT_EQ(text::parse_u64("42"), 42u);
  EXPECT_EQ(text::parse_u64("+42"), 42u);
  EXPECT_EQ(text::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-", "-1", "+-5", "18446744073709551616", " 1", "1 ", "0x10", "1.0", "++1"}) {
    EXPECT_FALSE(text::parse_u64(bad)) << bad;
  }
  EXPECT_EQ(text::parse_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(text::parse_u32("4294967296"));
  EXPECT_EQ(text::parse_u16("65535"), 65535);
  EXPECT_FALSE(text::parse_u16("70000"));
  EXPECT_EQ(text::parse_u32("+5"), 5u);
  EXPECT_FALSE(text::parse_u16("-5"));
}

TEST(Text, FloatGrammar) {
  EXPECT_DOUBLE_EQ(*text::parse_f64("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(*text::parse_f64("+.5"), 0.5);
  EXPECT_DOUBLE_EQ(*text::parse_f64("5."), 5.0);
  EXPECT_DOUBLE_EQ(*text::parse_f64("-2e3"), -2000.0);
  EXPECT_TRUE(std::isinf(*text::parse_f64("inf")));
  EXPECT_TRUE(std::isinf(*text::parse_f64("-Infinity")));
  EXPECT_TRUE(std::isnan(*text::parse_f64("NaN")));
  EXPECT_TRUE(std::isinf(*text::parse_f64("1e400")));
  EXPECT_EQ(*text::parse_f64("1e-400"), 0.0);
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", " 1", "1,5", "--1", "inf", "nan"}) {
    EXPECT_FALSE(text::parse_finite_f64(bad)) << bad;
  }
}

TEST(Text, SaturatingConversions) {
  EXPECT_EQ(text::saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(text::saturating_u64(-3.5), 0u);
  EXPECT_EQ(text::saturating_u64(3.9), 3u);
  EXPECT_EQ(text::saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text::saturating_u64(-1e30), 0u);
  EXPECT_EQ(text::saturating_u64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text::saturating_u64(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(text::saturating_add(2, 3), 5u);
  EXPECT_EQ(text::saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, 2), std::numeric_limits<std::uint64_t>::max());
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(text::ascii_lower("YAML \xC3\x84"), "yaml \xC3\x84");
  EXPECT_TRUE(text::ascii_iequals("TOML", "toml"));
}

TEST(Text, SplitsAtUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(text::split_white_space("api: tests::adds"), (Pieces{"api:", "tests::adds"}));
  // Tabs, line ends and a no-break space all separate; runs and both ends give no empty piece.
  EXPECT_EQ(text::split_white_space(" a\t\tb\r\nc\xC2\xA0" "d "), (Pieces{"a", "b", "c", "d"}));
  EXPECT_EQ(text::split_white_space(""), Pieces{});
  EXPECT_EQ(text::split_white_space(" \t "), Pieces{});
  // An invalid byte is part of a piece, never a separator.
  EXPECT_EQ(text::split_white_space("x\xFF y"), (Pieces{"x\xFF", "y"}));
}

TEST(Text, CharacterCountsAndCuts) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC" "b";  // a, e-acute (2 bytes), euro (3 bytes), b
  EXPECT_EQ(text::char_count(text), 4u);
  EXPECT_EQ(text::char_count("\xFF\xFE"), 2u);
  EXPECT_EQ(text::char_prefix_bytes(text, 2), 3u);
  EXPECT_EQ(text::char_prefix_bytes(text, 3), 6u);
  EXPECT_EQ(text::char_prefix_bytes(text, 99), text.size());
  // Offsets inside a sequence move back to its start; boundaries stay.
  EXPECT_EQ(text::char_floor(text, 2), 1u);
  EXPECT_EQ(text::char_floor(text, 4), 3u);
  EXPECT_EQ(text::char_floor(text, 5), 3u);
  EXPECT_EQ(text::char_floor(text, 6), 6u);
  EXPECT_EQ(text::char_floor(text, 0), 0u);
  EXPECT_EQ(text::char_floor(text, 100), text.size());
  // A lone continuation byte is a character of its own.
  EXPECT_EQ(text::char_floor("a\x80" "b", 2), 2u);
}

TEST(Text, ExcerptsKeepAShortBeginningOnACharacterBoundary) {
  EXPECT_EQ(text::excerpt("short"), "short");
  const std::string at_limit(text::EXCERPT_BYTES, 'a');
  EXPECT_EQ(text::excerpt(at_limit), at_limit);
  EXPECT_EQ(text::excerpt(at_limit + "b"), at_limit + "\u2026");
  // A character across the limit is left out whole.
  const std::string before(text::EXCERPT_BYTES - 1, 'a');
  EXPECT_EQ(text::excerpt(before + "\u00fc" + "tail"), before + "\u2026");
  EXPECT_EQ(text::excerpt(std::string(50 << 20, 'x')).size(), text::EXCERPT_BYTES + 3);
}

TEST(Text, FullUpperCaseMapping) {
  EXPECT_EQ(text::to_upper("billing-api.db_1"), "BILLING-API.DB_1");
  EXPECT_EQ(text::to_upper("stra\xC3\x9F" "e"), "STRASSE") << "one character becomes two";
  EXPECT_EQ(text::to_upper("\xC3\xA9t\xC3\xA9 \xCE\xB1"), "\xC3\x89T\xC3\x89 \xCE\x91");
  EXPECT_EQ(text::to_upper("\xEF\xAC\x81"), "FI") << "ligature fi";
  EXPECT_EQ(text::to_upper("a\xFF" "b\xC3"), "A\xFF" "B\xC3") << "invalid bytes pass through";
}

TEST(Text, EscapeSequencesAreRemoved) {
  EXPECT_EQ(text::without_escape_sequences("\x1b[32m- Expected\x1b[39m"), "- Expected");
  EXPECT_EQ(text::without_escape_sequences("\x1b[0m[INFO] ok\x1b[1;31m!\x1b[K"), "[INFO] ok!");
  EXPECT_EQ(text::without_escape_sequences("\x1b]8;;http://x\x1b\\link\x1b]8;;\x07 end"), "link end");
  EXPECT_EQ(text::without_escape_sequences("a\x1b" "7b\x1b"), "ab");
  EXPECT_EQ(text::without_escape_sequences(std::string("\xFF\0\x1b[", 4)), std::string("\xFF\0", 2));
}

TEST(Text, ControlCharactersAreReplacedForTheTerminal) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool keep_line_breaks;
    std::string out;
  };
  const Case cases[] = {
      {"a\tb", false, "a\tb"},
      {"\x1b[2Jx\r\n\x7f", false, replacement + "[2Jx" + replacement + replacement + replacement},
      // C1 controls (U+009B is a one-character escape introducer) and invalid bytes.
      {"\xC2\x9B" "31m\xFF", false, replacement + "31m" + replacement},
      {"caf\xC3\xA9 \xE2\x80\xA6\xC2\xA0\xC2\x9F", false, "caf\xC3\xA9 \xE2\x80\xA6\xC2\xA0" + replacement},
      {std::string("a\0b", 3), false, "a" + replacement + "b"},
      {"ok \xE2\x80\xA6 then \xF0\x9F\x98\x80\xC3", false, "ok \xE2\x80\xA6 then \xF0\x9F\x98\x80" + replacement},
      // Text laid out in lines keeps its line breaks, and nothing else.
      {std::string("a\r\nb\n\0\x1b\f\t", 9), true, "a\r\nb\n" + replacement + replacement + replacement + "\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::without_controls(std::string_view(c.in), c.keep_line_breaks), c.out) << c.in;
    EXPECT_EQ(text::without_controls(std::string(c.in), c.keep_line_breaks), c.out) << c.in;
    // In place from an offset: what comes before it stays as it is, controls and all.
    std::string buffer = "\x1b" + c.in;
    text::without_controls_from(buffer, 1, c.keep_line_breaks);
    EXPECT_EQ(buffer, "\x1b" + c.out) << c.in;
  }
  // A control or a byte that is not ASCII anywhere in a long text, each byte of an eight-byte
  // stretch read at once among printable ones: '~' (0x7E) and ' ' (0x20) are the edges of them.
  for (const std::string odd : {std::string("\x7f"), std::string(1, '\0'), std::string("\x1f"), std::string("\xC2\x85")}) {
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string edges = std::string(at, '~') + "  ";
      std::string buffer = edges + odd + std::string(20, ' ');
      text::without_controls_from(buffer, 0);
      EXPECT_EQ(buffer, edges + replacement + std::string(20, ' ')) << at;
    }
  }

  // A clean text handed over comes back in the same buffer: a page of tens of megabytes is not copied.
  std::string page(1 << 20, 'x');
  page += "\n\xC3\xA9\t<p>";
  const char* buffer = page.data();
  const std::string kept = text::without_controls(std::move(page), true);
  EXPECT_EQ(kept.data(), buffer);
}

TEST(Text, LinesSplitAtLineFeedsWithoutTheirCarriageReturn) {
  auto lines = [](std::string_view content) {
    std::vector<std::string> out;
    for (std::string_view line : text::lines(content)) out.emplace_back(line);
    return out;
  };
  EXPECT_EQ(lines(""), std::vector<std::string>{});
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(lines("a\r\r\n\r"), (std::vector<std::string>{"a\r", ""}));
}

TEST(Text, ReplaceAllLeftToRightWithoutOverlap) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},          // no overlap
      {"xyx", "x", "xx", "xxyxx"},       // the replacement is not searched again
      {"abc", "", "-", "abc"},           // empty needle: unchanged
      {"abc", "z", "-", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::replace_all(c.text, c.from, c.to), c.want) << c.text << " " << c.from;
}

TEST(Text, DecimalsAppendedRightAligned) {
  struct Case {
    std::uint64_t value;
    std::size_t width;
    std::string_view out;
  };
  const Case cases[] = {{0, 0, "0"}, {7, 5, "    7"}, {12345, 5, "12345"}, {123456, 5, "123456"},
                        {18446744073709551615ULL, 0, "18446744073709551615"}, {42, 20, "                  42"},
                        {42, 23, "                     42"}};
  for (const auto& c : cases) {
    std::string out = "x";
    text::append_decimal(out, c.value, c.width);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.value;
  }
}
