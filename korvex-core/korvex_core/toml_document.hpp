// The one way TOML text is parsed (the configuration file, Cargo manifests): toml++ behind a guard.
// Its parser recurses once per level of nesting, so tables and arrays nested deeper than kMaxDepth
// (dotted keys and headers included) are refused before it sees them, as a parse error, instead of
// overflowing the stack. Every error reads "TOML parse error at line {}, column {}" followed by the
// offending line and the message; the caller names the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "korvex_common/error.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex_core::toml_document {

// Deepest nesting of tables and arrays accepted, the top-level table included.
inline constexpr std::size_t kMaxDepth = 128;

korvex_common::error::Result<toml::table> parse(std::string_view text);

// Where the parsed value begins.
config_node::Mark mark_of(const toml::source_region& region);

// The error text for `message` at `mark` of the text: the position, the offending line (its
// beginning, when long) with a caret under the column, the message.
std::string framed(std::string_view text, config_node::Mark mark, std::string_view message);

}  // namespace korvex_core::toml_document
