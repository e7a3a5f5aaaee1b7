/*
 * Decides what a YAML scalar means under the core schema. resolve_plain tries null words,
 * booleans, 64-bit integers and floats in that order, and a plain text that matches none of them
 * is a text. needs_quotes combines that resolution with plain_allowed, which rejects texts a
 * reader would split apart, so a text is written plain only when it reads back as the same text.
 * The node functions apply the same rules to parsed scalars, with quoting and tags taking
 * precedence: quoted and `!!str` scalars are strings, and integer_bits parses only untagged or
 * `!!int` plain scalars.
 */
#include "korvex_core/yaml_scalar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvex_common/text.hpp"

namespace korvex_core::yaml_scalar {

using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;

namespace {

// Leading zeros before more digits make a text, not a number ("0123").
bool digits_but_not_number(std::string_view text) {
  // A single leading sign is dropped, so "-0123" also counts, while "0" alone and "0.5" do not;
  // parse_float uses this to turn such texts away before its numeric parse.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text.size() > 1 && text.front() == '0' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the text may stand unquoted in block context, as a key or a value.
bool plain_allowed(std::string_view text) {
  if (text.empty()) return false;
  char first = text.front();
  // A leading indicator character would start a key, flow collection, comment, anchor, alias, tag,
  // block scalar, quote or directive instead of a plain scalar.
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  // A dash is a sequence entry only when it stands alone or is followed by a space, so "-x" stays
  // plain and "- x" does not.
  if (first == '-' && (text.size() == 1 || text[1] == ' ')) return false;
  if (first == ' ' || text.back() == ' ') return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (text.back() == ':') return false;
  // An inner ": " would split off a mapping key and " #" would start a comment, while "a#b" stays
  // plain.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

PlainKind resolve_plain(std::string_view text) {
  if (is_null_word(text)) return PlainKind::Null;
  if (parse_boolean(text)) return PlainKind::Boolean;
  // An integer too large for any 64-bit type is no Integer and falls through to the float parse,
  // so "-9223372036854775809" resolves as Float.
  if (auto value = parse_integer(text); value && fits_64_bits(*value)) return PlainKind::Integer;
  if (parse_float(text)) return PlainKind::Float;
  return PlainKind::Text;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_boolean(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<Integer> parse_integer(std::string_view text) {
  Integer out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A base prefix needs at least one digit after it and comes after the sign, so "-0x10" is
  // negative 16. Only lowercase x, o and b are prefixes.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    return std::nullopt;  // "0123" is a text in YAML 1.2
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Hex letters are read in every base and then refused here when the base is smaller, so
    // "0b102" and "12a" fail.
    if (digit >= base) return std::nullopt;
    // Overflow is checked before the multiply. With value 1844674407370955161 and digit 6, (max -
    // 6) / 10 is 1844674407370955160, which value exceeds, so "18446744073709551616" fails. Digit
    // 5 passes and gives the u64 maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  out.magnitude = value;
  return out;
}

// Integers that no 64-bit type holds are not integers (they read as floats, as in the core schema
// readers that only know 64-bit integers).
bool fits_64_bits(const Integer& value) {
  // A positive magnitude always fits as a u64; a negative one fits only up to 2^63, the magnitude
  // of the int64 minimum.
  return !value.negative || value.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
}

std::optional<double> parse_float(std::string_view text) {
  if (digits_but_not_number(text)) return std::nullopt;
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && unsigned_text.front() == '+') {
    unsigned_text.remove_prefix(1);
    if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  // Negative infinity and NaN are compared against the whole text, so NaN takes no sign and
  // "-.nan" stays a text.
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // A minus followed by another sign is refused before the numeric parse, as "+-1" was refused
  // above.
  if (unsigned_text.size() > 1 && unsigned_text[0] == '-' && (unsigned_text[1] == '+' || unsigned_text[1] == '-')) {
    return std::nullopt;
  }
  auto value = korvex_common::text::parse_finite_f64(unsigned_text);
  // A parse that fails or gives a non-finite value yields none, so "1e999" resolves as a text.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A text that would resolve as anything but a text, the empty text included, needs quotes even
// when its characters could stand plain.
bool needs_quotes(std::string_view text) { return resolve_plain(text) != PlainKind::Text || !plain_allowed(text); }

bool is_scalar(const Node& node) {
  return node.kind == NodeKind::Scalar && (node.scalar == ScalarKind::YamlPlain || node.scalar == ScalarKind::YamlQuoted);
}

bool resolves_by_text(const Node& node) {
  return node.kind == NodeKind::Scalar && node.scalar == ScalarKind::YamlPlain && node.tag != kStrTag;
}

bool is_null(const Node& node) {
  if (!is_scalar(node)) return false;
  // An explicit null tag wins over the text, so "!!null x" is null; a null word counts only when
  // untagged and plain.
  if (node.tag == kNullTag) return true;
  return node.scalar == ScalarKind::YamlPlain && node.tag.empty() && is_null_word(node.text);
}

bool is_empty(const Node& node) {
  return node.kind == NodeKind::Scalar && node.scalar == ScalarKind::YamlPlain && node.tag.empty() && node.text.empty();
}

std::optional<std::string> string_value(const Node& node) {
  if (!is_scalar(node)) return std::nullopt;
  if (node.scalar == ScalarKind::YamlQuoted || node.tag == kStrTag) return node.text;
  // A null, or any remaining tag other than `!!str` (such as `!!int` or a custom one), means no
  // string.
  if (is_null(node) || !node.tag.empty()) return std::nullopt;
  if (resolve_plain(node.text) != PlainKind::Text) return std::nullopt;
  return node.text;
}

std::optional<std::uint64_t> integer_bits(const Node& node) {
  // Only untagged or `!!int`-tagged non-null plain scalars are parsed; quoted, `!!str` and
  // other-tagged scalars are no integers.
  if (!resolves_by_text(node) || is_null(node) || (!node.tag.empty() && node.tag != kIntTag)) return std::nullopt;
  auto value = parse_integer(node.text);
  if (!value || !fits_64_bits(*value)) return std::nullopt;
  // A negative value comes back in two's complement: "-1" has magnitude 1, and ~1 + 1 is 2^64 - 1.
  return value->negative ? ~value->magnitude + 1 : value->magnitude;
}

}  // namespace korvex_core::yaml_scalar
