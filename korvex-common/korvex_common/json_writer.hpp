// JSON text of a value the program built. A string that is not valid UTF-8 (a path, a tool's
// output) is written with U+FFFD in place of its bad bytes instead of throwing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvex_common::json_writer {

// One line, no spaces: the adapter protocol's form.
std::string compact(const nlohmann::json& value);
// Indented by two spaces, no trailing newline: the form of the files a person may read.
std::string pretty(const nlohmann::json& value);
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace korvex_common::json_writer
