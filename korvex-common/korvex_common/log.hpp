// The program's log: a subscriber that exists only when the entry point installs it (when
// KORVEX_LOG is present, with any value, an empty one included) and writes its lines to standard
// error, since standard output carries the reports and the adapter subcommand's JSON. Without it
// every event is dropped.
//
// The filter is a comma-separated list of directives, each a level ("warn"), a target with a level
// ("korvex::adapters=debug") or a bare target (every level). Levels: off, error, warn, info, debug,
// trace, in any case. The directive with the longest target that prefixes the event's target
// decides; invalid directives are ignored; with none that applies, only errors pass.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvex_common::log {

inline constexpr const char* LOG_VARIABLE = "KORVEX_LOG";

using Field = std::pair<std::string_view, std::string>;

// Installs the subscriber with the filter from KORVEX_LOG when that variable is present; returns
// whether it did.
bool install_from_env();
// Installs the subscriber with the given filter, replacing any earlier one.
void install(std::string_view filter);

// A warning event from `target` (the module path, e.g. "korvex::adapters::process").
// Written as "{UTC time}  WARN {target}: {message} {name}={value}...".
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// A debug event, written the same way with "DEBUG" for "WARN" (shown only with a debug filter).
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace korvex_common::log
