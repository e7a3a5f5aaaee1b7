/*
 * Parses JSON text into a Node tree with a recursive descent parser that records each value's
 * start and end offsets. Errors are a message plus a one-based offset, which `position_suffix`
 * turns into a line and column. Non-negative integers become Unsigned and negative ones Negative;
 * fractions, exponents, overflowing integers and -0 become Float. `parse` joins `parse_value` and
 * `check_end`. The other functions convert Nodes to and from nlohmann::json, sort object keys and
 * drop duplicates, describe values for messages and look up members.
 */
#include "korvex_common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "korvex_common/text.hpp"

namespace korvex_common::json_reader {
namespace {

// `depth_` starts here and each `[` or `{` takes one, so 127 containers may nest; the 128th fails.
constexpr int kMaxDepth = 128;

// Only JSON's four whitespace bytes are skipped; form feed and vertical tab are not.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keeps a view of the text and a cursor, so the text must outlive the parser. Parsing stops at the
// first failure.
class Parser {
 public:
  // The start index lets `parse_value` read a value that sits inside a larger text.
  explicit Parser(std::string_view text, std::size_t index) : text_(text), i_(index) {}

  std::size_t index() const { return i_; }

  // On failure the partly built tree is discarded and only the Failure returns.
  Parsed<Node> value() {
    Node node;
    if (auto f = value_into(node)) return std::unexpected(std::move(*f));
    return node;
  }

 private:
  // Each value is parsed in place, into the node (or member) that will hold it: a large document
  // is made without moving its nodes about.
  std::optional<Failure> value_into(Node& node) {
    skip_ws();
    // `fail_peek` caps the offset at the text's size, so an error at EOF points just past the last
    // byte.
    if (i_ >= text_.size()) return fail_peek("EOF while parsing a value").error();
    // `start` is the first non-whitespace byte. `end` (set below) is one past the last byte
    // consumed, so `start` to `end` spans the literal.
    node.start = i_;
    char c = text_[i_];
    switch (c) {
      case 'n':
        ++i_;
        // The first byte chose the literal and the rest must match exactly: "nul" at the end fails
        // with EOF, "nux" with expected ident.
        if (auto f = ident("ull")) return f;
        node.kind = Node::Kind::Null;
        break;
      case 't':
        ++i_;
        if (auto f = ident("rue")) return f;
        node.kind = Node::Kind::Bool;
        node.boolean = true;
        break;
      case 'f':
        ++i_;
        if (auto f = ident("alse")) return f;
        node.kind = Node::Kind::Bool;
        break;
      case '"': {
        ++i_;
        if (auto f = string_into(node.string)) return f;
        node.kind = Node::Kind::String;
        break;
      }
      case '[':
      case '{': {
        // The budget comes back right after the container, on success or failure, so only nesting
        // counts, not siblings.
        if (--depth_ == 0) return fail_peek("recursion limit exceeded").error();
        ++i_;
        auto done = c == '[' ? array(node) : object(node);
        ++depth_;
        if (done) return done;
        break;
      }
      default:
        // A leading `+` or `.` falls through to "expected value".
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto f = number(node)) return f;
        } else {
          return fail_peek("expected value").error();
        }
    }
    node.end = i_;
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t i_;
  int depth_ = kMaxDepth;

  // The error at the last byte read, and at the byte about to be read.
  Failure fail_here(std::string message) const { return Failure{std::move(message), i_}; }
  std::unexpected<Failure> fail_peek(std::string message) const {
    return std::unexpected(Failure{std::move(message), std::min(text_.size(), i_ + 1)});
  }

  void skip_ws() {
    while (i_ < text_.size() && is_ws(text_[i_])) ++i_;
  }

  std::optional<Failure> ident(std::string_view rest) {
    for (char want : rest) {
      // Reports `i_` itself, which at EOF is the text's size, one past the last byte.
      if (i_ >= text_.size()) return Failure{"EOF while parsing a value", i_};
      char got = text_[i_++];
      if (got != want) return fail_here("expected ident");
    }
    return std::nullopt;
  }

  // Bounds-checked, so a number at the very end of the text needs no separate length test.
  bool digit_at(std::size_t k) const { return k < text_.size() && text_[k] >= '0' && text_[k] <= '9'; }

  std::optional<Failure> number(Node& node) {
    std::size_t begin = i_;
    bool negative = text_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
    bool overflow = false;
    std::uint64_t significand = 0;
    // A leading zero may not be followed by a digit: "01" fails, pointing at the `1`.
    if (text_[i_] == '0') {
      ++i_;
      if (digit_at(i_)) return Failure{"invalid number", std::min(text_.size(), i_ + 1)};
    } else if (digit_at(i_)) {
      while (digit_at(i_)) {
        unsigned d = static_cast<unsigned>(text_[i_] - '0');
        // Tests `significand * 10 + d` against 2^64-1 without overflowing. With
        // 1844674407370955161 and d = 6, (max - 6) / 10 is 1844674407370955160, which is smaller,
        // so it overflows; with d = 5 the bound is equal and the largest uint64 is kept.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        // After an overflow the remaining digits are only skipped; `strtod` gives the value below.
        if (!overflow) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      // A `-` followed by a non-digit: the byte is consumed so the error points at it.
      ++i_;
      return fail_here("invalid number");
    }
    bool is_float = overflow;
    if (i_ < text_.size() && text_[i_] == '.') {
      ++i_;
      if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
      // "1." must be followed by a digit: "1.e5" and "1.]" fail here.
      if (!digit_at(i_)) return Failure{"invalid number", i_ + 1};
      while (digit_at(i_)) ++i_;
      is_float = true;
    }
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) {
      ++i_;
      if (i_ < text_.size() && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (i_ >= text_.size()) return fail_here("EOF while parsing a value");
      if (!digit_at(i_)) return Failure{"invalid number", i_ + 1};
      while (digit_at(i_)) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (!negative) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = significand;
        return std::nullopt;
      }
      // "-0" and magnitudes beyond the signed range are read as floats.
      if (significand != 0 && significand <= std::uint64_t{1} << 63) {
        node.kind = Node::Kind::Negative;
        // 2^63 itself cannot be negated as an int64, so the minimum is stored directly.
        node.negative_value = significand == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                                     : -static_cast<std::int64_t>(significand);
        return std::nullopt;
      }
    }
    // The literal is copied to get the terminating NUL `strtod` needs; its syntax was already
    // checked.
    std::string literal(text_.substr(begin, i_ - begin));
    double value = std::strtod(literal.c_str(), nullptr);
    // A literal such as 1e400 becomes infinity and fails, pointing at the end of the literal.
    if (std::isinf(value)) return fail_here("number out of range");
    node.kind = Node::Kind::Float;
    node.float_value = value;
    return std::nullopt;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  Parsed<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= text_.size()) return std::unexpected(fail_here("EOF while parsing a string"));
      int h = hex_value(text_[i_++]);
      if (h < 0) return std::unexpected(fail_here("invalid escape"));
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  // The body of a string whose opening quote was read; leaves the index after the closing quote.
  // The decoded text is checked for UTF-8 once it is complete (escapes always give valid UTF-8).
  std::optional<Failure> string_into(std::string& out) {
    std::size_t run = i_;
    while (true) {
      if (i_ >= text_.size()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[i_]);
      if (c == '"' || c == '\\') {
        out.append(text_.substr(run, i_ - run));
        ++i_;
        if (c == '"') {
          // Raw bytes are not checked as they pass; the whole decoded string is checked at the
          // closing quote, and the error points just after it.
          if (!text::is_utf8(out)) return fail_here("invalid unicode code point");
          return std::nullopt;
        }
        if (i_ >= text_.size()) return fail_here("EOF while parsing a string");
        char e = text_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto first = hex4();
            if (!first) return first.error();
            char32_t cp = *first;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
                if (i_ >= text_.size()) return fail_here("EOF while parsing a string");
                return fail_here("unexpected end of hex escape");
              }
              i_ += 2;
              auto low = hex4();
              if (!low) return low.error();
              const char32_t second = *low;
              if (second < 0xDC00 || second > 0xDFFF) {
                return fail_here("lone leading surrogate in hex escape");
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return fail_here("invalid escape");
        }
        run = i_;
      } else if (c < 0x20) {
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        ++i_;
      }
    }
  }

  std::optional<Failure> array(Node& node) {
    node.kind = Node::Kind::Array;
    skip_ws();
    if (i_ >= text_.size()) return fail_peek("EOF while parsing a list").error();
    if (text_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    while (true) {
      // Each item is parsed straight into its slot at the back of `items`.
      if (auto f = value_into(node.items.emplace_back())) return f;
      skip_ws();
      if (i_ >= text_.size()) return fail_peek("EOF while parsing a list").error();
      char c = text_[i_];
      if (c == ']') {
        ++i_;
        return std::nullopt;
      }
      if (c != ',') return fail_peek("expected `,` or `]`").error();
      ++i_;
      skip_ws();
      // A comma followed by `]` is caught here, so "[1,]" fails with "trailing comma", not
      // "expected value".
      if (i_ < text_.size() && text_[i_] == ']') return fail_peek("trailing comma").error();
    }
  }

  std::optional<Failure> object(Node& node) {
    node.kind = Node::Kind::Object;
    skip_ws();
    if (i_ >= text_.size()) return fail_peek("EOF while parsing an object").error();
    if (text_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    while (true) {
      if (i_ >= text_.size()) return fail_peek("EOF while parsing an object").error();
      if (text_[i_] != '"') return fail_peek("key must be a string").error();
      ++i_;
      // Records rarely have more members than this: one allocation for most objects.
      if (node.members.empty()) node.members.reserve(8);
      Member& member = node.members.emplace_back();
      if (auto f = string_into(member.key)) return f;
      // `key_end` is the offset just past the key's closing quote. Duplicate keys are all kept, in
      // order.
      member.key_end = i_;
      skip_ws();
      if (i_ >= text_.size()) return fail_peek("EOF while parsing an object").error();
      if (text_[i_] != ':') return fail_peek("expected `:`").error();
      ++i_;
      if (auto f = value_into(member.value)) return f;
      skip_ws();
      if (i_ >= text_.size()) return fail_peek("EOF while parsing an object").error();
      char c = text_[i_];
      if (c == '}') {
        ++i_;
        return std::nullopt;
      }
      if (c != ',') return fail_peek("expected `,` or `}`").error();
      ++i_;
      skip_ws();
      // "{\"a\":1,}" fails here, as in `array`.
      if (i_ < text_.size() && text_[i_] == '}') return fail_peek("trailing comma").error();
    }
  }
};

// Rust-style debug quoting of a string, for "string \"x\"".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* digits = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 0xF];
          out += "}";
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// `index` moves past the value only on success; on failure it keeps its value.
Parsed<Node> parse_value(std::string_view text, std::size_t& index) {
  Parser parser(text, index);
  auto node = parser.value();
  if (node) index = parser.index();
  return node;
}

std::optional<Failure> check_end(std::string_view text, std::size_t index) {
  while (index < text.size() && is_ws(text[index])) ++index;
  // The offset is one-based like `fail_peek`, pointing at the first non-whitespace byte after the
  // value.
  if (index < text.size()) return Failure{"trailing characters", index + 1};
  return std::nullopt;
}

// Example: for "a\nbc" and `at` = 3, `line_start` is 2, line is 2 and column is 1, the `b`. An
// offset right after a newline gives column 0.
std::string position_suffix(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::string_view before = text.substr(0, at);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  // Counts only the newlines before the current line's start, then adds 1.
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

error::Error to_error(std::string_view text, const Failure& failure) {
  // A Failure without an offset yields the bare message.
  if (!failure.at) return error::Error(failure.message);
  return error::Error(failure.message + position_suffix(text, *failure.at));
}

error::Result<Node> parse(std::string_view text) {
  std::size_t index = 0;
  auto node = parse_value(text, index);
  if (!node) return error::fail(to_error(text, node.error()));
  if (auto trailing = check_end(text, index)) return error::fail(to_error(text, *trailing));
  return std::move(*node);
}

// Goes through Node, so syntax errors and number rules are this parser's, not nlohmann's.
error::Result<nlohmann::json> parse_json(std::string_view text) {
  KORVEX_TRY_ASSIGN(const Node node, parse(text));
  return to_json(node);
}

// Non-negative signed integers become Unsigned, as `parse` would give them. Binary values become
// an empty Array, since `is_array` is false for them. Members take nlohmann's iteration order and
// `key_end` 0, as there is no source text. Null and discarded become Null.
Node from_json(const nlohmann::json& value) {
  Node node;
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      node.kind = Node::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
      node.kind = Node::Kind::Unsigned;
      node.unsigned_value = value.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto v = value.get<std::int64_t>();
      if (v >= 0) {
        node.kind = Node::Kind::Unsigned;
        node.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        node.kind = Node::Kind::Negative;
        node.negative_value = v;
      }
      break;
    }
    case T::number_float:
      node.kind = Node::Kind::Float;
      node.float_value = value.get<double>();
      break;
    case T::string:
      node.kind = Node::Kind::String;
      node.string = value.get_ref<const std::string&>();
      break;
    case T::array:
    case T::binary:
      node.kind = Node::Kind::Array;
      if (value.is_array()) {
        for (const auto& item : value) node.items.push_back(from_json(item));
      }
      break;
    case T::object:
      node.kind = Node::Kind::Object;
      for (const auto& [key, item] : value.items()) node.members.push_back(Member{key, 0, from_json(item)});
      break;
    default:
      node.kind = Node::Kind::Null;
  }
  return node;
}

// Assigning by key lets a later duplicate overwrite an earlier one, so the last of equal keys
// wins.
nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.boolean;
    case Node::Kind::Unsigned: return node.unsigned_value;
    case Node::Kind::Negative: return node.negative_value;
    case Node::Kind::Float: return node.float_value;
    case Node::Kind::String: return node.string;
    case Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& member : node.members) out[member.key] = to_json(member.value);
      return out;
    }
  }
  return nullptr;
}

// Recurses into items and members first, then sorts this object's keys stably. Of equal keys only
// the last is kept, matching `to_json`. Example: keys b, a, b become a and the second b.
void sort_members_as_json(Node& node) {
  for (Node& item : node.items) sort_members_as_json(item);
  for (Member& member : node.members) sort_members_as_json(member.value);
  // What this program wrote is in order already.
  auto out_of_order = [](const Member& a, const Member& b) { return !(a.key < b.key); };
  if (std::adjacent_find(node.members.begin(), node.members.end(), out_of_order) == node.members.end()) return;
  std::stable_sort(node.members.begin(), node.members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> kept;
  kept.reserve(node.members.size());
  for (std::size_t k = 0; k < node.members.size(); ++k) {
    if (k + 1 < node.members.size() && node.members[k + 1].key == node.members[k].key) continue;
    kept.push_back(std::move(node.members[k]));
  }
  node.members = std::move(kept);
}

// Turns the shortest round-trip scientific form into positional text. "1e+20" gives digits "1" and
// `point` 21, so "1" plus 20 zeros and ".0". "1.5e-03" gives "15" and `point` -2, so "0.0015".
// "1.2345e+02" gives "123.45". Whole numbers end in ".0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, then written out positionally ("1e20" as 100000000000000000000).
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // Falls back to `std::to_string` if `to_chars` fails.
  if (ec != std::errc()) return std::to_string(value);
  std::string sci(buffer, end);
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // `atoi` reads the exponent with its sign and leading zeros, "+20" or "-03".
  int exponent = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int point = 1 + exponent;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Strings are shortened by `text::excerpt` and then quoted by `debug_quoted`.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Kind::Negative: return "integer `" + std::to_string(node.negative_value) + "`";
    case Node::Kind::Float: return "floating point `" + float_text(node.float_value) + "`";
    case Node::Kind::String: return "string " + debug_quoted(text::excerpt(node.string));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "null";
}

// Returns null both for a non-object and for a missing key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Linear search returning the first of duplicate keys, whereas `to_json` keeps the last.
const Node* member(const Node& object, std::string_view key) {
  if (object.kind != Node::Kind::Object) return nullptr;
  auto found = std::find_if(object.members.begin(), object.members.end(), [&](const Member& m) { return m.key == key; });
  return found == object.members.end() ? nullptr : &found->value;
}

// A member of the wrong type is reported as null, like a missing one.
const nlohmann::json* array_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

// Returns a copy of the string; a missing or non-string member gives nullopt.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace korvex_common::json_reader
