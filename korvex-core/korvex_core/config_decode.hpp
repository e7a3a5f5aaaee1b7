// Reads the configuration records from a document tree, with the rules of the file format the tree
// came from. Shared by the YAML and the TOML readers so both fill the records alike.
#pragma once

#include <expected>

#include "korvex_core/config.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::config_decode {

std::expected<config::RawConfig, config_node::DecodeError> decode_raw_config(const config_node::Node& top,
                                                                              config_node::Format format);

}  // namespace korvex_core::config_decode
