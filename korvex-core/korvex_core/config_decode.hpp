// Reads the configuration records from a document tree, with the rules of the file format the tree
// came from. Shared by the YAML and the TOML readers so both fill the records alike.
#pragma once

#include <expected>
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

}  // namespace korvex_core::config_decode
