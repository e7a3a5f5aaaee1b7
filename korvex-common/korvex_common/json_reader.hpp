// A strict JSON reader that keeps what nlohmann's DOM loses: duplicate object keys, the order of
// members and the byte offsets of every value, so that record readers can report "duplicate field"
// and place every error at a line and column. Its syntax messages follow the usual wording
// ("EOF while parsing an object", "expected value", "trailing characters").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/error.hpp"

namespace korvex_common::json_reader {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned
  std::int64_t negative_value = 0;   // Negative (always below zero)
  double float_value = 0;            // Float
  std::string string;                // String, valid UTF-8
  std::vector<Node> items;           // Array
  std::vector<Member> members;       // Object, duplicates kept, in text order
  // Byte offsets in the text: the first byte of the value and one past its last. Zero for nodes
  // made from a JSON value.
  std::size_t start = 0;
  std::size_t end = 0;

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // one past the key's closing quote
  Node value;
};

// A reader failure: the message and, when read from text, the offset whose line and column the
// error names (the column is the offset minus the start of its line).
struct Failure {
  std::string message;
  std::optional<std::size_t> at;
};

template <class T>
using Parsed = std::expected<T, Failure>;

// Reads one value starting at `index` (white space before it allowed) and leaves `index` just
// after it. Nesting deeper than 127 levels fails with "recursion limit exceeded".
Parsed<Node> parse_value(std::string_view text, std::size_t& index);
// Only white space may follow `index`: otherwise "trailing characters" at the first other byte.
std::optional<Failure> check_end(std::string_view text, std::size_t index);

// " at line L column C" for an offset of the text.
std::string position_suffix(std::string_view text, std::size_t at);
// The failure as an error, with its position when it has one.
error::Error to_error(std::string_view text, const Failure& failure);

// The whole text as one value.
error::Result<Node> parse(std::string_view text);
// The whole text as an nlohmann value (a repeated key keeps its last value).
error::Result<nlohmann::json> parse_json(std::string_view text);

// Conversions between the two trees; the nodes made from a value carry no offsets.
Node from_json(const nlohmann::json& value);
nlohmann::json to_json(const Node& node);
// Each object's members ordered by key and only the last of a repeated key kept, as an nlohmann
// value holds them: the node then reads as `from_json(to_json(node))` does, without making either.
void sort_members_as_json(Node& node);

// The short description of a value met where another type was wanted: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
// A float the way the descriptions print it: shortest round-trip digits, no exponent, and ".0"
// when it has no fraction.
std::string float_text(double value);

// Lenient lookups in a parsed document, for readers that pass over what is missing or mistyped:
// the member `key` of an object (null when the value is no object or lacks it), the member when
// it is an array (else null), and the member's text when it is a string (else none).
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// The same in a node: its first member named `key` (null when the node is no object or lacks it).
const Node* member(const Node& object, std::string_view key);
const nlohmann::json* array_member(const nlohmann::json& object, const char* key);
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

}  // namespace korvex_common::json_reader
