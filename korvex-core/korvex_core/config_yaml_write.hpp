// The YAML writer of the configuration file. Written by hand, not through a generic emitter,
// because the exact text is part of the file's contract: key order, which keys appear, `null` for
// absent optionals, `{}`/`[]` for empty collections and the quoting of texts.
#pragma once

#include <string>
#include <string_view>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex_core::config_yaml_write {

// The whole file text. Fails only on a path that is not valid UTF-8.
korvex_common::error::Result<std::string> write_raw_config(const config::RawConfig& raw);

// A text as one YAML scalar on a single line: plain where that reads back as the same text,
// single-quoted where it would read as null, a boolean or a number (or plain is not allowed),
// double-quoted with escapes where it holds line breaks or unprintable characters.
std::string inline_text(std::string_view text);

}  // namespace korvex_core::config_yaml_write
