// Whole-file reading and writing. Errors carry the operating system's message alone ("No such
// file or directory (os error 2)"); each caller adds the context its own messages need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "korvex_common/error.hpp"

namespace korvex_common::files {

// Every byte of the file.
error::Result<std::string> read_bytes(const std::filesystem::path& path);
// Every byte of the file, which must be UTF-8: otherwise "stream did not contain valid UTF-8".
error::Result<std::string> read_utf8(const std::filesystem::path& path);
// Creates or truncates the file (mode 0666 before the umask) and writes all of `bytes`.
error::Status write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvex_common::files
