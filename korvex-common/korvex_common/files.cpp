#include "korvex_common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvex_common/text.hpp"

namespace korvex_common::files {

error::Result<std::string> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fail(error::os_message(errno));
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return error::fail(error::os_message(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

error::Result<std::string> read_utf8(const std::filesystem::path& path) {
  auto content = read_bytes(path);
  if (content && !text::is_utf8(*content)) return error::fail("stream did not contain valid UTF-8");
  return content;
}

error::Status write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error::fail(error::os_message(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return error::fail(error::os_message(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close can be the first word of a failed write (NFS, quotas).
  if (::close(fd) != 0) return error::fail(error::os_message(errno));
  return {};
}

}  // namespace korvex_common::files
