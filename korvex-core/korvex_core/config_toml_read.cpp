/*
 * Reads a TOML configuration text into RawConfig. The text is parsed by toml_document::parse, and
 * the resulting toml++ table is rebuilt as the format-neutral config_node tree, with a source
 * position on every value and every key. config_decode then turns that tree into the record.
 * Decoding errors get the same framed message that parse errors carry, quoting the offending line
 * of the original text.
 */
#include "korvex_core/config_toml_read.hpp"

#include <sstream>
#include <string>

#include "korvex_core/config_decode.hpp"
#include "korvex_core/config_node.hpp"
#include "korvex_core/toml_document.hpp"

namespace korvex_core::config_toml_read {

using config_node::Mark;
using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;
using korvex_common::error::fail;
using korvex_common::error::Result;
using toml_document::framed;
using toml_document::mark_of;

namespace {

// Renders a toml++ date or time through its stream operator; the tests read the offset date-time
// 1979-05-27T07:32:00Z back as text beginning with 1979-05-27.
template <class T>
std::string toml_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The document tree of a TOML value; the parse has bounded its nesting.
Node convert(const toml::node& value) {
  Node out;
  out.mark = mark_of(value.source());
  switch (value.type()) {
    case toml::node_type::table:
      out.kind = NodeKind::Mapping;
      // Each key becomes a string node with its own position, so the key and its value each carry
      // a mark.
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
    // Any other node type leaves the node with only its mark set.
    default: break;
  }
  return out;
}

}  // namespace

Result<config::RawConfig> read_raw_config(std::string_view text) {
  KORVEX_TRY_ASSIGN(const toml::table table, toml_document::parse(text));
  Node top = convert(table);
  // The root gets a fixed position at the file's start, whatever source the parsed table reports.
  top.mark = Mark{1, 1};
  auto raw = config_decode::decode_raw_config(top, config_node::Format::Toml);
  // Only the error's mark and message are used, and the frame quotes the line at that mark; the
  // YAML reader instead puts the path in front.
  if (!raw) return fail(framed(text, raw.error().mark, raw.error().message));
  return std::move(*raw);
}

}  // namespace korvex_core::config_toml_read
