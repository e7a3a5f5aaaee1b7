// The YAML front end: one document into the document tree (aliases expanded under a budget), and
// the configuration file's text into `RawConfig`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::config_yaml_read {

// Nodes that alias expansion may add to one document; beyond it the document is rejected, so a
// small file of nested aliases cannot expand into gigabytes.
inline constexpr std::size_t kMaxAliasNodes = 100000;
// Bytes that alias expansion (and the keeping of anchored nodes) may copy in one document, nodes
// with their texts: a few aliases of one large text would otherwise take gigabytes.
inline constexpr std::size_t kMaxCopiedBytes = 16u << 20;
// Deepest nesting of collections accepted (also after alias expansion).
inline constexpr std::size_t kMaxDepth = 128;

// The single document of the text, or nullopt when the text holds none (empty, only comments).
// More than one document is an error.
korvex_common::error::Result<std::optional<config_node::Node>> parse_document(std::string_view text);

// The configuration file's text read into its top-level record; a text without a document reads
// as all keys absent. Errors carry the offending value's path in front and its position behind.
korvex_common::error::Result<config::RawConfig> read_raw_config(std::string_view text);

}  // namespace korvex_core::config_yaml_read
