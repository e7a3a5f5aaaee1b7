// Reads the configuration records from a document tree, with the rules of the file format the tree
// came from. Shared by the YAML and the TOML readers so both fill the records alike.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>

#include "korvex_core/config.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::config_decode {

std::expected<config::RawConfig, config_node::DecodeError> decode_raw_config(const config_node::Node& top,
                                                                              config_node::Format format);

// How an untagged plain YAML scalar resolves (the YAML 1.2 core schema, as this reader applies it).
// The writer quotes every text that does not resolve to a text.
enum class PlainKind { Null, Boolean, Integer, Float, Text };
PlainKind resolve_plain(std::string_view text);

// How one YAML node reads as a plain value, for other YAML documents (compose files) read into
// the same tree: its text when it is a string (quoted, tagged `!!str`, or plain resolving to a
// text), and its value reduced modulo 2^64 when it is an integer; none otherwise.
std::optional<std::string> yaml_string(const config_node::Node& node);
std::optional<std::uint64_t> yaml_integer_bits(const config_node::Node& node);

}  // namespace korvex_core::config_decode
