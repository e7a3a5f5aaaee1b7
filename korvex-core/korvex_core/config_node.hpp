// The document tree the configuration records are read from. The YAML and the TOML front ends
// both build it, keeping what their reading rules need: the style and tag of YAML scalars, the
// type of TOML values and the position of every node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex_core::config_node {

// 1-based line and column; 0 when unknown.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class Format { Yaml, Toml };

enum class NodeKind { Mapping, Sequence, Scalar };

enum class ScalarKind {
  YamlPlain,   // an unquoted YAML scalar; its meaning follows from its text (and tag)
  YamlQuoted,  // a quoted or block YAML scalar: always a text
  String,      // TOML string
  Integer,     // TOML integer (`integer`)
  Float,       // TOML float (`floating`)
  Boolean,     // TOML boolean (`boolean`)
  DateTime,    // TOML date, time or date-time, `text` holds its TOML form
};

struct Entry;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarKind scalar = ScalarKind::YamlPlain;
  std::string text;  // scalar text as written (YAML) or the string value (TOML)
  std::string tag;   // the YAML tag in full ("tag:yaml.org,2002:str"), empty when untagged
  Mark mark;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<Entry> entries;  // mapping entries in document order, repeated keys kept
  std::vector<Node> items;     // sequence items

  static Node scalar_node(ScalarKind kind, std::string text, Mark mark) {
    Node node;
    node.scalar = kind;
    node.text = std::move(text);
    node.mark = mark;
    return node;
  }
};

struct Entry {
  Node key;
  Node value;
};

// A reading failure with its place: the dotted path of the offending value and its position.
struct DecodeError {
  std::string path;
  Mark mark;
  std::string message;
};

}  // namespace korvex_core::config_node
