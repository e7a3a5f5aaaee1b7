/*
 * Builds one YAML document into the config_node tree from libyaml's event stream and decodes it
 * into RawConfig. parse_document pulls the events in order. Collection starts push an open entry
 * on TreeBuilder's stack, and scalars and collection ends hand a finished node to attach. attach
 * hangs that node on the innermost open collection, pairing each mapping key with the next value,
 * or makes it the root. Aliases copy the node kept for their anchor. Three budgets, checked as
 * nodes arrive, stop a small text from expanding without bound: nesting depth, nodes added by
 * aliases, and bytes copied. read_raw_config turns decoding errors into text with the path, the
 * message and the position.
 */
#include "korvex_core/config_yaml_read.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "korvex_common/text.hpp"
#include "korvex_core/config_decode.hpp"
#include "korvex_core/yaml_scalar.hpp"

namespace korvex_core::config_yaml_read {

using config_node::Mark;
using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;
using korvex_common::error::fail;
using korvex_common::error::Result;

namespace {

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

std::string position(const Mark& mark) { return fmt::format("line {} column {}", mark.line, mark.column); }

// A null anchor or tag pointer from libyaml reads here as the empty string.
std::string text_of(const yaml_char_t* chars) { return chars ? std::string(reinterpret_cast<const char*>(chars)) : ""; }

// libyaml's own words for a syntax error, with the positions it knows.
std::string syntax_message(const yaml_parser_t& parser) {
  std::string problem = parser.problem ? parser.problem : "unknown YAML error";
  // Reader errors, such as bytes that are not UTF-8, carry only a byte offset, not a line and
  // column.
  if (parser.error == YAML_READER_ERROR) {
    return fmt::format("{} at byte {}", problem, parser.problem_offset);
  }
  std::string out = fmt::format("{} at {}", problem, position(mark_of(parser.problem_mark)));
  // The context names the construct being parsed when the problem was found, together with its own
  // position.
  if (parser.context) out += fmt::format(", {} at {}", parser.context, position(mark_of(parser.context_mark)));
  return out;
}

// Owns the libyaml parser for the call and frees it on every return; copying is deleted so its
// state is freed once.
struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Frees each event's data when the loop iteration that read it ends, including on an early return.
struct Event {
  yaml_event_t event;
  ~Event() { yaml_event_delete(&event); }
};

// A completed node with what the budgets need to know about it.
struct Built {
  Node node;
  std::size_t size = 1;   // nodes in it, itself included
  std::size_t depth = 0;  // collection levels in it
  std::size_t bytes = 0;  // memory its copy takes: the nodes with their texts and tags
};

// Counts only the node's own share; children add theirs as they are attached.
std::size_t own_bytes(const Node& node) { return sizeof(Node) + node.text.size() + node.tag.size(); }

// One collection still open while its events arrive.
struct Open {
  Built built;
  std::string anchor;
  std::optional<Built> key;  // a mapping's key waiting for its value
};

class TreeBuilder {
 public:
  // Adds a finished node to the collection it belongs to (or makes it the document's root).
  Result<bool> attach(Built built, const std::string& anchor, Mark mark) {
    // The anchor is stored from the finished node, so it is only known after its collection
    // closes: &a [*a] fails as an unknown anchor.
    if (!anchor.empty()) {
      // Keeping the anchored node for its aliases is a copy as well.
      KORVEX_TRY(count_copy(built, mark));
      // A reused anchor name replaces the earlier node for later aliases.
      anchors_[anchor] = built;
    }
    // With nothing open, this node is the whole document.
    if (open_.empty()) {
      root_ = std::move(built.node);
      return true;
    }
    Open& parent = open_.back();
    // The parent's totals grow before the child is moved in. Depth is one more than the child's,
    // so a scalar of depth 0 makes its parent at least 1.
    parent.built.size += built.size;
    parent.built.bytes += built.bytes;
    parent.built.depth = std::max(parent.built.depth, built.depth + 1);
    if (parent.built.node.kind == NodeKind::Sequence) {
      parent.built.node.items.push_back(std::move(built.node));
    } else if (!parent.key) {
      parent.key = std::move(built);
    } else {
      parent.built.node.entries.push_back({std::move(parent.key->node), std::move(built.node)});
      parent.key.reset();
    }
    return true;
  }

  Result<bool> open(NodeKind kind, std::string tag, Mark mark, std::string anchor) {
    // The stack size is the current nesting: 128 collections may be open at once, and opening a
    // 129th fails.
    if (open_.size() >= kMaxDepth) {
      return fail(fmt::format("recursion limit exceeded: more than {} nested collections at {}", kMaxDepth,
                              position(mark)));
    }
    Open entry;
    entry.built.node.kind = kind;
    entry.built.node.tag = std::move(tag);
    entry.built.node.mark = mark;
    // The new collection's byte count starts with its own node; children add theirs in attach.
    entry.built.bytes = own_bytes(entry.built.node);
    entry.anchor = std::move(anchor);
    open_.push_back(std::move(entry));
    return true;
  }

  Result<bool> close() {
    // Relies on libyaml pairing each end event with an earlier start, so the stack is not empty
    // here.
    Open done = std::move(open_.back());
    open_.pop_back();
    const Mark mark = done.built.node.mark;
    // As it leaves the stack, the collection is reported at its start mark and registered under
    // its own anchor, if it has one.
    return attach(std::move(done.built), done.anchor, mark);
  }

  Result<bool> alias(const std::string& name, Mark mark) {
    auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return fail(fmt::format("unknown anchor `{}` at {}", korvex_common::text::excerpt(name), position(mark)));
    }
    const Built& target = found->second;
    // The check is written as a subtraction so no sum can overflow; expanded_ never passes
    // kMaxAliasNodes. For example, with 90107 nodes already expanded, an alias of 11111 nodes
    // fails because 11111 > 9893.
    if (target.size > kMaxAliasNodes - expanded_) {
      return fail(fmt::format("aliases expand to more than {} nodes at {}", kMaxAliasNodes, position(mark)));
    }
    // The copy's own levels add to the levels open around it: a node of depth 3 aliased while 126
    // collections are open would make 129, and fails.
    if (open_.size() + target.depth > kMaxDepth) {
      return fail(fmt::format("recursion limit exceeded: more than {} nested collections at {}", kMaxDepth,
                              position(mark)));
    }
    KORVEX_TRY(count_copy(target, mark));
    expanded_ += target.size;
    Built copy = target;
    // Attached without an anchor, so the copy is not registered a second time.
    return attach(std::move(copy), "", mark);
  }

  // Empty when no node reached the top level, as for a text without a document.
  std::optional<Node> take_root() { return std::move(root_); }

 private:
  Result<bool> count_copy(const Built& built, Mark mark) {
    // Uses the same subtraction form as the node budget, so copied_bytes_ stays at or under
    // kMaxCopiedBytes; the shift by 20 prints 16 MiB as 16.
    if (built.bytes > kMaxCopiedBytes - copied_bytes_) {
      return fail(fmt::format("aliases expand too far: more than {} MiB copied at {}", kMaxCopiedBytes >> 20,
                              position(mark)));
    }
    copied_bytes_ += built.bytes;
    return true;
  }

  std::vector<Open> open_;
  std::map<std::string, Built> anchors_;
  std::size_t expanded_ = 0;
  std::size_t copied_bytes_ = 0;
  std::optional<Node> root_;
};

std::string resolved_tag(const yaml_char_t* tag) {
  std::string text = text_of(tag);
  // The non-specific tag "!" makes a scalar a text.
  if (text == "!") return std::string(yaml_scalar::kStrTag);
  return text;
}

}  // namespace

Result<std::optional<Node>> parse_document(std::string_view text) {
  Parser p;
  // Fixes the input as UTF-8 rather than letting libyaml detect an encoding from the text, so
  // bytes that are not UTF-8 become reader errors.
  yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder;
  // Counts document starts: the second one fails before any of its nodes are built.
  int documents = 0;
  for (;;) {
    Event e;
    if (!yaml_parser_parse(&p.parser, &e.event)) return fail(syntax_message(p.parser));
    const yaml_event_t& ev = e.event;
    Mark mark = mark_of(ev.start_mark);
    // Events that need no action, such as stream start and document end, leave the step
    // successful.
    Result<bool> step = true;
    switch (ev.type) {
      // The end of the stream returns whatever root was built, or nullopt when none was.
      case YAML_STREAM_END_EVENT: return builder.take_root();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return fail("deserializing from YAML containing more than one document is not supported");
        break;
      case YAML_SEQUENCE_START_EVENT:
        step = builder.open(NodeKind::Sequence, resolved_tag(ev.data.sequence_start.tag), mark,
                            text_of(ev.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        step = builder.open(NodeKind::Mapping, resolved_tag(ev.data.mapping_start.tag), mark,
                            text_of(ev.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: step = builder.close(); break;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        Built built;
        // Only the plain style gives YamlPlain; single-quoted, double-quoted, literal and folded
        // scalars all give YamlQuoted. The value is read by its length rather than up to a
        // terminator.
        built.node = Node::scalar_node(s.style == YAML_PLAIN_SCALAR_STYLE ? ScalarKind::YamlPlain : ScalarKind::YamlQuoted,
                                       std::string(reinterpret_cast<const char*>(s.value), s.length), mark);
        built.node.tag = resolved_tag(s.tag);
        built.bytes = own_bytes(built.node);
        step = builder.attach(std::move(built), text_of(s.anchor), mark);
        break;
      }
      case YAML_ALIAS_EVENT: step = builder.alias(text_of(ev.data.alias.anchor), mark); break;
      default: break;
    }
    KORVEX_TRY(step);
  }
}

Result<config::RawConfig> read_raw_config(std::string_view text) {
  KORVEX_TRY_ASSIGN(const std::optional<Node> document, parse_document(text));
  // A text with no document reads as every key absent.
  if (!document) return config::RawConfig{};
  auto raw = config_decode::decode_raw_config(*document, config_node::Format::Yaml);
  if (!raw) {
    const auto& e = raw.error();
    std::string message = e.path.empty() ? e.message : e.path + ": " + e.message;
    if (e.mark.line != 0) message += " at " + position(e.mark);
    return fail(std::move(message));
  }
  return std::move(*raw);
}

}  // namespace korvex_core::config_yaml_read
