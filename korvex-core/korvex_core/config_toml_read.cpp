#include "korvex_core/config_toml_read.hpp"

#include <sstream>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "korvex_core/config_decode.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::config_toml_read {

using config_node::Mark;
using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;
using korvex_common::error::fail;
using korvex_common::error::Result;

namespace {

Mark mark_of(const toml::source_region& region) {
  return Mark{static_cast<std::size_t>(region.begin.line), static_cast<std::size_t>(region.begin.column)};
}

template <class T>
std::string toml_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Node convert(const toml::node& value) {
  Node out;
  out.mark = mark_of(value.source());
  switch (value.type()) {
    case toml::node_type::table:
      out.kind = NodeKind::Mapping;
      for (const auto& [key, child] : *value.as_table()) {
        Node key_node = Node::scalar_node(ScalarKind::String, std::string(key.str()), mark_of(key.source()));
        out.entries.push_back({std::move(key_node), convert(child)});
      }
      break;
    case toml::node_type::array:
      out.kind = NodeKind::Sequence;
      for (const auto& child : *value.as_array()) out.items.push_back(convert(child));
      break;
    case toml::node_type::string: out.scalar = ScalarKind::String; out.text = value.as_string()->get(); break;
    case toml::node_type::integer: out.scalar = ScalarKind::Integer; out.integer = value.as_integer()->get(); break;
    case toml::node_type::floating_point:
      out.scalar = ScalarKind::Float;
      out.floating = value.as_floating_point()->get();
      break;
    case toml::node_type::boolean: out.scalar = ScalarKind::Boolean; out.boolean = value.as_boolean()->get(); break;
    case toml::node_type::date:
      out.scalar = ScalarKind::DateTime;
      out.text = toml_form(value.as_date()->get());
      break;
    case toml::node_type::time:
      out.scalar = ScalarKind::DateTime;
      out.text = toml_form(value.as_time()->get());
      break;
    case toml::node_type::date_time:
      out.scalar = ScalarKind::DateTime;
      out.text = toml_form(value.as_date_time()->get());
      break;
    default: break;
  }
  return out;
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

// The error frame: the position, the offending line with a caret under the column, the message.
std::string framed(std::string_view text, Mark mark, std::string_view message) {
  std::size_t line = mark.line == 0 ? 1 : mark.line;
  std::size_t column = mark.column == 0 ? 1 : mark.column;
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column, gutter, number,
                     line_of(text, line), gutter, std::string(column - 1, ' '), message);
}

}  // namespace

Result<config::RawConfig> read_raw_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(framed(text, mark_of(e.source()), e.description()));
  } catch (const std::exception& e) {
    return fail(framed(text, Mark{1, 1}, e.what()));
  }
  Node top = convert(table);
  top.mark = Mark{1, 1};
  auto raw = config_decode::decode_raw_config(top, config_node::Format::Toml);
  if (!raw) return fail(framed(text, raw.error().mark, raw.error().message));
  return std::move(*raw);
}

}  // namespace korvex_core::config_toml_read
