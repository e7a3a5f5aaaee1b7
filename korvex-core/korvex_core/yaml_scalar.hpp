// How YAML scalars resolve, under the YAML 1.2 core schema as korvex applies it: which plain
// scalars are null, booleans, integers or floats, and so which texts the writer must quote to read
// back as texts; and what a scalar node of a document tree holds, for every YAML document read
// (the configuration file, compose files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvex_core/config_node.hpp"

namespace korvex_core::yaml_scalar {

inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// ---- plain scalar texts ----

enum class PlainKind { Null, Boolean, Integer, Float, Text };
// What an untagged plain scalar of this text is.
PlainKind resolve_plain(std::string_view text);

// "", "~", "null", "Null", "NULL".
bool is_null_word(std::string_view text);
// true/True/TRUE and false/False/FALSE; none for any other text.
std::optional<bool> parse_boolean(std::string_view text);

// An integer's text: optional sign, then decimal digits (no leading zero before more digits) or a
// 0x/0o/0b literal. The magnitude stands apart from its sign so every u64 value fits; one that
// no 64-bit type holds (`fits_64_bits` false) resolves as a float instead.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<Integer> parse_integer(std::string_view text);
bool fits_64_bits(const Integer& value);

// A float's text, .inf, -.inf and .nan in their three spellings included.
std::optional<double> parse_float(std::string_view text);

// Whether a text of one line and printable characters has to be quoted: written plain it would
// read back as something else (another type, another text) or not at all. Conservative: any
// doubt means quotes.
bool needs_quotes(std::string_view text);

// ---- scalar nodes of a document tree ----

// A YAML scalar of any style.
bool is_scalar(const config_node::Node& node);
// A plain scalar whose meaning comes from its text: untagged, or tagged with a type it resolves to.
bool resolves_by_text(const config_node::Node& node);
// A null: tagged `!!null`, or an untagged plain null word.
bool is_null(const config_node::Node& node);
// The value where a key stands with nothing after it.
bool is_empty(const config_node::Node& node);

// Its text when the node is a string (quoted, tagged `!!str`, or plain resolving to a text).
std::optional<std::string> string_value(const config_node::Node& node);
// Its value reduced modulo 2^64 when the node is an integer.
std::optional<std::uint64_t> integer_bits(const config_node::Node& node);

}  // namespace korvex_core::yaml_scalar
