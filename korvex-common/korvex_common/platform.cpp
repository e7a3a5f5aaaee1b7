#include "korvex_common/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <vector>
#endif

namespace korvex_common::platform {

error::Result<std::filesystem::path> current_exe() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return error::fail(error::os_message(ENAMETOOLONG));
  std::filesystem::path exe = std::filesystem::canonical(buffer.data(), ec);
#else
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) return error::fail(error::os_message(ec));
  return exe;
}

}  // namespace korvex_common::platform
