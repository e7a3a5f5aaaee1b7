// The few calls that differ between Linux and macOS.
#pragma once

#include <filesystem>

#include "korvex_common/error.hpp"

namespace korvex_common::platform {

// The path of the running executable, links resolved. Error: the system's message alone.
error::Result<std::filesystem::path> current_exe();

}  // namespace korvex_common::platform
