// The process environment. A variable whose value is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex_common::env {

// The variable's value; none when it is unset or not UTF-8.
std::optional<std::string> var(const std::string& name);
// For switches that an empty value turns off as surely as an unset one.
bool is_set_nonempty(const std::string& name);
// For the program's own on/off variables: on when the value is "1" or "true" in any ASCII letter
// case, exactly these texts (not trimmed); anything else, unset or not UTF-8, is off.
bool flag(const std::string& name);
// Changes this process's environment, which the children started afterwards inherit. The name is
// remembered as set by the program itself, which a default (`set_default_var`) never replaces.
void set_var(const std::string& name, const std::string& value);
// Sets a variable from a file of defaults, unless the program set it itself with `set_var`.
// Whether it was set.
bool set_default_var(const std::string& name, const std::string& value);
// Every variable with a UTF-8 name and value, in the environment's order.
std::vector<std::pair<std::string, std::string>> vars();
// Whether the text can be part of a variable's name: the environment cannot hold a name with "="
// or a NUL byte in it (`setenv` refuses one).
bool can_be_in_name(std::string_view part);

}  // namespace korvex_common::env
