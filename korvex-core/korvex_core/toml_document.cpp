#include "korvex_core/toml_document.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvex_common/text.hpp"

namespace korvex_core::toml_document {

using config_node::Mark;
using korvex_common::error::fail;
using korvex_common::error::Result;

Mark mark_of(const toml::source_region& region) {
  return Mark{static_cast<std::size_t>(region.begin.line), static_cast<std::size_t>(region.begin.column)};
}

namespace {

// A first pass over the text that finds tables and arrays nested deeper than the limit before
// toml++ reads it: its parser recurses once per table level, which a long dotted key or table
// header turns into a stack overflow. It counts only what certainly nests (the segments of headers
// and dotted keys, inline tables and arrays), so it never rejects a text that nests less; the
// exact count is taken on the parsed tree. Text that is not TOML is left for the parser to report.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // Where the nesting first goes past the limit, if it does.
  std::optional<Mark> too_deep() {
    std::size_t table = 1;  // the tables enclosing the current key-value lines, the root included
    while (!at_end() && !found_) {
      skip_blanks();
      if (peek() == '\n' || peek() == '\r') {
        advance();
      } else if (peek() == '#') {
        skip_to_line_end();
      } else if (peek() == '[') {
        table = header();
      } else {
        key_value(table);
      }
    }
    return found_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  Mark here() const { return Mark{line_, pos_ - line_start_ + 1}; }
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  bool deeper(std::size_t collections, Mark at) {
    if (collections > kMaxDepth && !found_) found_ = at;
    return found_.has_value();
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') advance();
  }
  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') advance();
  }
  // Blanks, line ends and comments, as they may come between the values of an array.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '\n' || peek() == '\r') {
        advance();
      } else if (peek() == '#') {
        skip_to_line_end();
      } else {
        return;
      }
    }
  }

  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      for (int i = 0; i < 3; ++i) advance();
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          advance();
          if (!at_end()) advance();
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          while (peek() == quote) advance();
          return;
        } else {
          advance();
        }
      }
      return;
    }
    advance();
    while (!at_end() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        advance();
        if (!at_end() && peek() != '\n') advance();
      } else if (peek() == quote) {
        advance();
        return;
      } else {
        advance();
      }
    }
  }

  static bool bare_key_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' ||
           u >= 0x80;
  }

  // The segments of the (dotted) key that starts here; 0 when none does.
  std::size_t key_segments() {
    std::size_t segments = 0;
    for (;;) {
      skip_blanks();
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else if (bare_key_char(peek())) {
        while (bare_key_char(peek())) advance();
      } else {
        return segments;
      }
      ++segments;
      skip_blanks();
      if (peek() != '.') return segments;
      advance();
    }
  }

  // A `[table]` or `[[array]]` header; returns the tables enclosing the lines below it.
  std::size_t header() {
    const Mark at = here();
    advance();
    const bool array = peek() == '[';
    if (array) advance();
    const std::size_t tables = 1 + key_segments() + (array ? 1 : 0);
    deeper(tables, at);
    skip_to_line_end();
    return tables;
  }

  void key_value(std::size_t table) {
    const Mark at = here();
    const std::size_t segments = key_segments();
    if (segments > 0 && !deeper(table + segments - 1, at)) {
      skip_blanks();
      if (peek() == '=') {
        advance();
        value(table + segments - 1);
      }
    }
    skip_to_line_end();
  }

  // A value inside `enclosing` tables and arrays.
  void value(std::size_t enclosing) {
    skip_blanks();
    const char c = peek();
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[' || c == '{') {
      if (deeper(enclosing + 1, here())) return;
      advance();
      if (c == '[') {
        array(enclosing + 1);
      } else {
        inline_table(enclosing + 1);
      }
    } else {
      while (!at_end() && std::string_view(",]}#\n").find(peek()) == std::string_view::npos) advance();
    }
  }

  void array(std::size_t self) {
    for (;;) {
      skip_space();
      if (at_end() || found_) return;
      if (peek() == ']') {
        advance();
        return;
      }
      value(self);
      skip_space();
      if (peek() != ',') break;
      advance();
    }
    if (peek() == ']') advance();
  }

  void inline_table(std::size_t self) {
    for (;;) {
      skip_space();
      if (at_end() || found_) return;
      if (peek() == '}') {
        advance();
        return;
      }
      const Mark at = here();
      const std::size_t segments = key_segments();
      if (segments == 0 || deeper(self + segments - 1, at)) return;
      skip_blanks();
      if (peek() != '=') return;
      advance();
      value(self + segments - 1);
      skip_space();
      if (peek() != ',') break;
      advance();
    }
    if (peek() == '}') advance();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::optional<Mark> found_;
};

// Where a table or an array of the parsed tree, nested in `depth` tables and arrays, first lies
// deeper than the limit: the exact count, which the scan only bounds from below.
std::optional<Mark> too_deep_in(const toml::node& value, std::size_t depth) {
  if (!value.is_table() && !value.is_array()) return std::nullopt;
  if (depth >= kMaxDepth) return mark_of(value.source());
  std::optional<Mark> found;
  const auto look_into = [&](const toml::node& child) {
    if (!found) found = too_deep_in(child, depth + 1);
  };
  if (const toml::table* table = value.as_table()) {
    for (const auto& [key, child] : *table) look_into(child);
  } else {
    for (const auto& child : *value.as_array()) look_into(child);
  }
  return found;
}

std::string line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    std::size_t next = text.find('\n', start);
    if (next == std::string_view::npos) return "";
    start = next + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view out = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return std::string(out);
}

std::string too_deep_message() {
  return fmt::format("recursion limit exceeded: more than {} nested tables and arrays", kMaxDepth);
}

}  // namespace

// The error frame: the position, the offending line (its beginning, when long) with a caret under
// the column (under the "…" when the column lies beyond what is shown), the message.
std::string framed(std::string_view text, Mark mark, std::string_view message) {
  std::size_t line = mark.line == 0 ? 1 : mark.line;
  std::size_t column = mark.column == 0 ? 1 : mark.column;
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  const std::string whole = line_of(text, line);
  const std::string shown = korvex_common::text::excerpt(whole);
  std::size_t caret = column - 1;
  if (shown.size() != whole.size()) caret = std::min(caret, korvex_common::text::char_count(shown) - 1);
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column, gutter, number,
                     shown, gutter, std::string(caret, ' '), message);
}

Result<toml::table> parse(std::string_view text) {
  if (auto deep = NestingScan(text).too_deep()) return fail(framed(text, *deep, too_deep_message()));
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(framed(text, mark_of(e.source()), e.description()));
  } catch (const std::exception& e) {
    return fail(framed(text, Mark{1, 1}, e.what()));
  }
  if (auto deep = too_deep_in(table, 0)) return fail(framed(text, *deep, too_deep_message()));
  return table;
}

}  // namespace korvex_core::toml_document
