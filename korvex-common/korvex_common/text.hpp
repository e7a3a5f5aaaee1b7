// UTF-8 handling and the number grammar the readers share. Every function takes any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_common::text {

bool is_utf8(std::string_view bytes);
// Decodes lossily: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trimming of Unicode white space (the White_Space property) at either end. Invalid UTF-8 is
// never trimmed into.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The pieces between runs of white space (the same property), never an empty one.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lossy UTF-8 with every control character other than tab (C0, DEL and C1) replaced by U+FFFD,
// so that the text cannot move the cursor or start an escape sequence when printed to a terminal.
// `keep_line_breaks` also keeps line feeds and carriage returns, for text laid out in lines.
std::string without_controls(std::string_view bytes, bool keep_line_breaks = false);
// The same for a text handed over: clean text (the usual case) comes back as it is, not copied.
std::string without_controls(std::string&& text, bool keep_line_breaks = false);
inline std::string without_controls(const char* text, bool keep_line_breaks = false) {
  return without_controls(std::string_view(text), keep_line_breaks);
}
// The same in place for the part of `text` from `from` on (what is before it stays as it is), for
// a buffer cleaned as it grows: clean text (the usual case) is only read.
void without_controls_from(std::string& text, std::size_t from, bool keep_line_breaks = false);

// The text without the terminal escape sequences a program prints for colours and cursor moves:
// each control sequence (ESC "[", parameters, a final byte), each operating-system command (ESC
// "]" up to BEL or ESC "\\") and each other two-byte escape is removed; an escape cut off at the end
// goes with what follows it. Other bytes are kept as they are.
std::string without_escape_sequences(std::string_view text);

// Characters: each valid UTF-8 sequence counts as one, and so does each byte of an invalid one.
std::size_t char_count(std::string_view text);
// The byte length of the first `count` characters (the whole text when it has fewer).
std::size_t char_prefix_bytes(std::string_view text, std::size_t count);
// The largest offset at most `offset` (and at most the size) that does not fall inside a
// character, so that cutting there never splits a UTF-8 sequence.
std::size_t char_floor(std::string_view text, std::size_t offset);

// How much of an input an error message quotes.
inline constexpr std::size_t EXCERPT_BYTES = 200;
// The text itself when it has at most EXCERPT_BYTES bytes; otherwise its beginning up to there,
// cut at a character boundary, and "…": what an error quotes of an input that may be any size.
std::string excerpt(std::string_view text);

// Unicode's White_Space characters as an RE2 character class, for patterns whose white space must
// be what `trim` trims (RE2's own `\s` knows only ASCII).
inline constexpr const char* RE2_WHITE_SPACE_CLASS = R"([\t-\r\x{85}\p{Z}])";

// ASCII-only case mapping; other bytes pass through unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Appends the UTF-8 form of a code point (one that is not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Unicode's full upper case mapping ("straße" -> "STRASSE"); bytes that are not valid UTF-8 pass
// through unchanged.
std::string to_upper(std::string_view text);

// Calls `on_line(std::string_view)` for every line: split at "\n" with one "\r" before it dropped.
// A last line without "\n" counts; an empty text has no line, and a final "\n" starts none.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The lines of `for_each_line`, as views into `text`.
std::vector<std::string_view> lines(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Every occurrence of `from`, left to right and not overlapping, replaced by `to` (the text
// unchanged when `from` is empty).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Decimal integers: an optional leading "+", then one or more ASCII digits, nothing else; out of
// range gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);
// The decimal digits of `value` appended, right-aligned in `width` columns (more digits than that
// are all written), as "{:width}" formats it; no temporary string.
void append_decimal(std::string& out, std::uint64_t value, std::size_t width = 0);

// Decimal floating point: optional sign, digits with an optional fraction and exponent, or
// "inf"/"infinity"/"nan" in any case. Hex forms and surrounding blanks are rejected.
std::optional<double> parse_f64(std::string_view text);
// The same without the infinity and NaN words.
std::optional<double> parse_finite_f64(std::string_view text);

// Saturating conversions: NaN gives 0, values beyond the range give its end.
std::uint64_t saturating_u64(double value);
// a + b, or the largest value when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace korvex_common::text
