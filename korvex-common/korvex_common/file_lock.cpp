#include "korvex_common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "korvex_common/interrupt.hpp"

namespace korvex_common::file_lock {
namespace {

// Whether the locked descriptor is still the file that bears the name.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

error::Result<std::optional<files::OwnedFd>> lock_in(int dir, const std::string& name, std::uint64_t limit_secs,
                                                     const std::function<void()>& on_wait) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  bool waited = false;
  for (;;) {
    files::OwnedFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0) return error::fail(error::os_message(errno));
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const int lock_error = locked == 0 ? 0 : errno;
    if (locked == 0 && still_named(dir, name, fd.get())) return std::optional<files::OwnedFd>(std::move(fd));
    // Locked but no longer named: the holder removed the file before it let go, and the name's new
    // file is the lock; tried again at once.
    const bool taken = locked != 0;
    if (taken && lock_error != EWOULDBLOCK) return error::fail(error::os_message(lock_error));
    if (taken && !waited) {
      waited = true;
      on_wait();
    }
    if (interrupt::requested() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (taken) std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

}  // namespace korvex_common::file_lock
