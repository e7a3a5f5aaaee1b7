#include "korvex_common/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

#include "korvex_common/env.hpp"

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

error::Result<Pipe> make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return std::unexpected(error::os_error("create pipe", errno));
  Pipe pipe{files::OwnedFd(fds[0]), files::OwnedFd(fds[1])};
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(error::os_error("create pipe", errno));
  }
  return pipe;
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error::os_error("create pipe", errno));
  return Pipe{files::OwnedFd(fds[0]), files::OwnedFd(fds[1])};
#endif
}

bool can_show_opened_files() {
#if defined(__APPLE__)
  return true;
#else
  return env::is_set_nonempty("DISPLAY") || env::is_set_nonempty("WAYLAND_DISPLAY");
#endif
}

process::Command open_file_command(const std::filesystem::path& path) {
  process::Command command;
#if defined(__APPLE__)
  command.argv = {"open", path.string()};
#else
  command.argv = {"xdg-open", path.string()};
#endif
  return command;
}

error::Result<std::optional<process::Exit>> open_file(const std::filesystem::path& path) {
  if (!can_show_opened_files()) return std::nullopt;
  auto exit = process::status(open_file_command(path));
  if (!exit) return std::unexpected(std::move(exit.error()));
  return std::optional<process::Exit>(*exit);
}

}  // namespace korvex_common::platform
