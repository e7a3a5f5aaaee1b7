/*
 * Hides calls whose form differs between Linux and macOS behind one set of functions, choosing
 * each branch at compile time by __APPLE__, __GLIBC__ or SYS_pidfd_open. open_file builds on
 * can_show_opened_files and open_file_command. end_group_with_parent arms end_own_group to run
 * once the parent goes. The heap calls do nothing without glibc.
 */
#include "korvex_common/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/event.h>

#include <cstdint>
#include <thread>
#include <vector>
#else
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <thread>
#endif

#include "korvex_common/env.hpp"

namespace korvex_common::platform {

void sleep_while_running(pid_t pid, std::chrono::milliseconds timeout) {
#if !defined(__APPLE__) && defined(SYS_pidfd_open)
  // Called through syscall directly. A negative result, as on a kernel without pidfds, falls
  // through to the plain sleep.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // A pidfd becomes readable when the process ends, so poll returns then, at the timeout, or
    // early on a signal; which of these happened is not needed.
    pollfd watched{pidfd, POLLIN, 0};
    (void)::poll(&watched, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    return;
  }
#else
  (void)pid;
#endif
  std::this_thread::sleep_for(timeout);
}

error::Result<std::filesystem::path> current_exe() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call, with a size of 0, stores the size the path needs.
  _NSGetExecutablePath(nullptr, &size);
  // One extra zero byte keeps the text terminated.
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return error::fail(error::os_message(ENAMETOOLONG));
  // Resolves links so that the result matches the Linux branch.
  return files::canonical(buffer.data());
#else
  // /proc/self/exe is a link to the running executable.
  return files::read_link("/proc/self/exe");
#endif
}

error::Result<Pipe> make_pipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return std::unexpected(error::os_error("create pipe", errno));
  // Wrapped before the fcntl calls, so a failed fcntl returns with both descriptors already held
  // by files::OwnedFd.
  Pipe pipe{files::OwnedFd(fds[0]), files::OwnedFd(fds[1])};
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(error::os_error("create pipe", errno));
  }
  return pipe;
#else
  // pipe2 sets close-on-exec when the pipe is created, with no gap in which a child could inherit
  // it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error::os_error("create pipe", errno));
  return Pipe{files::OwnedFd(fds[0]), files::OwnedFd(fds[1])};
#endif
}

bool can_show_opened_files() {
#if defined(__APPLE__)
  return true;
#else
  // A variable that is set but empty does not count.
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
  // Nothing is started, and nullopt tells this apart from an opener that ran and exited.
  if (!can_show_opened_files()) return std::nullopt;
  // An error starting the opener is passed on. Any exit status, failures included, is returned as
  // a value.
  KORVEX_TRY_ASSIGN(const process::Exit exit, process::status(open_file_command(path)));
  return std::optional<process::Exit>(exit);
}

namespace {

// Async-signal-safe: it runs as a signal handler on Linux.
extern "C" void end_own_group(int) { ::kill(0, SIGKILL); }

}  // namespace

void fix_large_block_threshold() {
#if defined(__GLIBC__)
  // 4 << 20 is 4,194,304 bytes. Setting the threshold by hand also stops glibc from raising it on
  // its own.
  constexpr int LARGE_BLOCK_BYTES = 4 << 20;
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool end_group_with_parent() {
  // Only a group leader has a process-group id equal to its pid.
  if (::getpgrp() != ::getpid()) return false;
  // Recorded before arming: a later, different getppid means the parent ended in between and this
  // process was given a new one.
  const pid_t parent = ::getppid();
#if defined(__APPLE__)
  const int queue = ::kqueue();
  if (queue < 0) return false;
  struct kevent change;
  // A one-shot watch for the parent's exit.
  EV_SET(&change, parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    const int err = errno;
    ::close(queue);
    // ESRCH means the parent no longer exists, so the group is ended at once; the call still
    // reports that nothing was armed.
    if (err == ESRCH) end_own_group(0);  // gone already
    return false;
  }
  // The detached thread blocks until the parent exits, retries on EINTR, and on any other error
  // ends without killing anything.
  std::thread([queue] {
    struct kevent event;
    for (;;) {
      const int n = ::kevent(queue, nullptr, 0, &event, 1, nullptr);
      if (n > 0) end_own_group(0);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  return true;
#else
  struct sigaction action {};
  action.sa_handler = end_own_group;
  sigemptyset(&action.sa_mask);
  // The handler goes in before prctl, so a SIGHUP from the parent's death never meets the default
  // action, which would end only this process.
  if (::sigaction(SIGHUP, &action, nullptr) != 0) return false;
  // From here on the kernel sends SIGHUP when the thread that started this process ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return false;
  // The parent may have gone before the signal was asked for.
  if (::getppid() != parent) end_own_group(0);
  return true;
#endif
}

}  // namespace korvex_common::platform
