// JSON text of a value the program built. A string that is not valid UTF-8 (a path, a tool's
// output) is written with U+FFFD in place of its bad bytes instead of throwing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex_common::json_writer {

// One line, no spaces: the adapter protocol's form.
std::string compact(const nlohmann::json& value);
// Indented by two spaces, no trailing newline: the form of the files a person may read.
std::string pretty(const nlohmann::json& value);
std::string pretty(const nlohmann::ordered_json& value);

// Appends JSON text as it is made, without building a value first: for large records written
// often. The bytes are those `compact` (indent -1) or `pretty` (indent 2) give for the same value,
// given its object keys in the order that value keeps (sorted for nlohmann::json): the caller
// writes them in that order.
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next member's key; its value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void new_line(std::size_t depth);

  std::string& out_;
  int indent_;
  std::vector<bool> filled_;  // per open container: whether it holds a value yet
  bool after_key_ = false;
};

// Appends `text` quoted and escaped as nlohmann escapes it, bad bytes replaced by U+FFFD.
void append_string(std::string& out, std::string_view text);

}  // namespace korvex_common::json_writer
