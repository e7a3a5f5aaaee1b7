// What a toolchain command said last, read back from its logs in the output directory, so that a
// diagnostic carries the toolchain's own reason beside the adapter's words.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex::adapters::log_tail {

namespace fs = std::filesystem;

// At most this many lines are quoted, each cut to this many characters.
inline constexpr std::size_t MAX_LINES = 8;
inline constexpr std::size_t MAX_LINE_CHARS = 240;
// How much of a log's end is read for them: enough for the last lines of any log, however long.
inline constexpr std::size_t TAIL_BYTES = 64 * 1024;

// The lines that say why the command logged as `log_name` in `output` failed: from its standard
// error when that holds any, else from its standard output. Only the end of a log is read; blank
// lines and Maven's and Gradle's closing advice are left out, and so are the other lines of a log
// that marks some as "[ERROR]" or "[FATAL]" (Maven's), and stack frames ("at ...", "... 3 more")
// unless there is nothing else. Of more than MAX_LINES, the first lines that carry a message
// ("Error:" anywhere, "error:" or "error[" first, or a level tag; at most half of them) and then
// the last ones, in log order. Each line is trimmed, without escape sequences, with its control
// characters replaced, and cut to MAX_LINE_CHARS characters. Empty when the logs hold nothing or
// cannot be read.
std::vector<std::string> last_lines(const fs::path& output, std::string_view log_name);

// "{program} said: {line} | {line} ...", or "{program} printed nothing".
std::string said(const fs::path& output, std::string_view log_name, std::string_view program);

// The error with `said` as its innermost message, so that its alternate form ends with the
// toolchain's own words.
korvex_common::error::Error with_said(korvex_common::error::Error error, const fs::path& output,
                                      std::string_view log_name, std::string_view program);

// The diagnostic of a toolchain command that failed although no test it reported failed:
// "{program} failed with no failed test; {said}".
std::string failed_without_failed_test(const fs::path& output, std::string_view log_name, std::string_view program);

}  // namespace korvex::adapters::log_tail
