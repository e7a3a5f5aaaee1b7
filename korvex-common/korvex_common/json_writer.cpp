/*
 * Turns values into JSON text in two ways: the dumps render an nlohmann value with invalid UTF-8
 * replaced rather than thrown on, and Writer appends the same bytes token by token. Writer keeps
 * one flag per open container to place commas and line breaks, plus a flag saying the last token
 * was a key. Calls must pair each begin with its end, and each key must be followed by its value.
 */
#include "korvex_common/json_writer.hpp"

#include <charconv>

#include "korvex_common/text.hpp"

namespace korvex_common::json_writer {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Valid UTF-8 escaped: the two-letter escapes, other controls as \u00xx, everything else as it is.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // run marks the first byte not yet copied, so plain stretches are appended whole. Bytes from
  // 0x80 up pass through unchanged, which is why the input must already be valid UTF-8.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(run));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  if (text::is_utf8(text)) {
    append_escaped(out, text);
  } else {
    // Invalid input is first rewritten with replacement characters, so the escaping only ever sees
    // valid UTF-8.
    append_escaped(out, text::lossy_utf8(text));
  }
  out += '"';
}

void Writer::new_line(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  // A value right after its key stays on the key's line and takes no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  // For example, the second member of a pretty top-level object gets ",\n  ": filled_.size() is 1,
  // giving two spaces.
  if (indent_ >= 0) new_line(filled_.size());
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  filled_.push_back(false);
}

void Writer::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  // An empty container closes on the same line, giving "{}" or "[]" as the dumps do. The bracket
  // is indented one level less than the contents.
  if (filled && indent_ >= 0) new_line(filled_.size());
  out_ += bracket;
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::number(std::uint64_t value) {
  before_value();
  // The largest u64 has 20 digits, so 24 bytes are enough.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, end);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace korvex_common::json_writer
