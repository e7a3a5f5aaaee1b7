// Whole-file reading and writing. Errors carry the operating system's message alone ("No such
// file or directory (os error 2)"); each caller adds the context its own messages need.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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
// Replaces the file's whole content through a temporary file beside it and a rename, so readers
// see the old file or the new one, never a part. A link is written through to its target. The new
// file has `mode` when one is given (from its creation on, whatever the umask), else the mode of
// the file it replaces, else 0666 before the umask.
error::Status replace(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<mode_t> mode = std::nullopt);

}  // namespace korvex_common::files
