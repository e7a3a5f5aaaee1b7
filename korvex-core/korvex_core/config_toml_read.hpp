// The TOML front end: the configuration file's text into `RawConfig`, parsed by
// `toml_document::parse`. Every error reads "TOML parse error at line {}, column {}" followed by
// the offending line and the message; tables and arrays nested deeper than kMaxDepth (dotted keys
// and headers included) are such an error.
#pragma once

#include <string_view>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/toml_document.hpp"

namespace korvex_core::config_toml_read {

using toml_document::kMaxDepth;

korvex_common::error::Result<config::RawConfig> read_raw_config(std::string_view text);

}  // namespace korvex_core::config_toml_read
