#include "korvex_common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <map>
#include <thread>

#include "korvex_common/interrupt.hpp"

extern char** environ;

namespace korvex_common::process {
namespace {

struct Pipe {
  OwnedFd read, write;
};

error::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error::os_error("create pipe", errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  if (!command.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string item(*e);
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string name = item.substr(0, eq);
      if (merged.emplace(name, item.substr(eq + 1)).second) order.push_back(name);
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      if (merged.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    auto it = merged.find(name);
    if (it != merged.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

// Starts the child with the given descriptors as its fds 0..2 (in: -1 for `stdin_file` or
// /dev/null; out, err: -1 for inherited). Error: the operating system's error alone.
error::Result<pid_t> spawn_pid(const Command& command, int in_fd, int out_fd, int err_fd) {
  if (command.argv.empty()) return error::fail("empty command");
  const std::string& program = command.argv.front();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal dispositions in the child, whatever the parent ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else if (command.stdin_file) {
    posix_spawn_file_actions_addopen(&actions, 0, command.stdin_file->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_items = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return error::fail(error::os_message(rc));
  return pid;
}

// The start error of output() and status(): "could not start `{program}`" over the cause.
error::Result<pid_t> spawn_for_run(const Command& command, int in_fd, int out_fd, int err_fd) {
  std::string program = command.argv.empty() ? std::string() : command.argv.front();
  return error::with_context(spawn_pid(command, in_fd, out_fd, err_fd), "could not start `" + program + "`");
}

Exit wait_for(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Exit{};
  }
  return exit_from_wait_status(wstatus);
}

}  // namespace

Exit exit_from_wait_status(int wait_status) {
  Exit exit;
  if (WIFEXITED(wait_status)) {
    exit.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    exit.signal = WTERMSIG(wait_status);
  }
  return exit;
}

error::Result<Output> output(const Command& command) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  std::optional<Pipe> in_pipe;
  if (command.stdin_data) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  auto pid = spawn_for_run(command, in_pipe ? in_pipe->read.get() : -1, out_pipe->write.get(), err_pipe->write.get());
  if (!pid) return std::unexpected(pid.error());
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (in_pipe) in_pipe->read.reset();

  // Feed standard input and drain both outputs together, so no pipe fills up and blocks the child.
  Output result;
  std::size_t written = 0;
  if (in_pipe && command.stdin_data->empty()) in_pipe->write.reset();
  if (in_pipe && in_pipe->write.get() >= 0) ::fcntl(in_pipe->write.get(), F_SETFL, O_NONBLOCK);
  char buffer[65536];
  // A child that stops reading early closes the pipe; SIGPIPE must not end us.
  auto old_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  while (out_pipe->read.get() >= 0 || err_pipe->read.get() >= 0) {
    std::vector<pollfd> fds;
    if (out_pipe->read.get() >= 0) fds.push_back({out_pipe->read.get(), POLLIN, 0});
    if (err_pipe->read.get() >= 0) fds.push_back({err_pipe->read.get(), POLLIN, 0});
    bool feeding = in_pipe && in_pipe->write.get() >= 0;
    if (feeding) fds.push_back({in_pipe->write.get(), POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (feeding && p.fd == in_pipe->write.get()) {
        const std::string& data = *command.stdin_data;
        ssize_t n = ::write(p.fd, data.data() + written, data.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= data.size() || (p.revents & (POLLERR | POLLHUP))) {
          in_pipe->write.reset();
        }
        continue;
      }
      OwnedFd& source = p.fd == out_pipe->read.get() ? out_pipe->read : err_pipe->read;
      std::string& sink = p.fd == out_pipe->read.get() ? result.out : result.err;
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        source.reset();
      }
    }
  }
  std::signal(SIGPIPE, old_sigpipe);
  if (in_pipe) in_pipe->write.reset();
  result.exit = wait_for(*pid);
  return result;
}

error::Result<Exit> status(const Command& command) {
  std::optional<Pipe> in_pipe;
  if (command.stdin_data) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in_pipe = std::move(*p);
  }
  auto pid = spawn_for_run(command, in_pipe ? in_pipe->read.get() : -1, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  if (in_pipe) {
    in_pipe->read.reset();
    const std::string& data = *command.stdin_data;
    std::size_t written = 0;
    // A child that stops reading early closes the pipe; SIGPIPE must not end us.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    while (written < data.size()) {
      ssize_t n = ::write(in_pipe->write.get(), data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    std::signal(SIGPIPE, old);
    in_pipe->write.reset();
  }
  return wait_for(*pid);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

error::Result<OwnedFd> create_output_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error::fail(error::os_message(errno));
  return OwnedFd(fd);
}

error::Result<bool> Child::exited_forgetting_group(bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno != EINTR) return error::fail(error::os_message(errno));
  }
  if (info.si_pid == 0) return false;
  interrupt::forget_group(pid_);
  return true;
}

error::Result<std::optional<Exit>> Child::try_wait() {
  if (exit_) return exit_;
  if (group_) {
    auto exited = exited_forgetting_group(false);
    if (!exited) return std::unexpected(exited.error());
    if (!*exited) return std::optional<Exit>();
  }
  int wstatus = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &wstatus, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return error::fail(error::os_message(errno));
  if (rc == 0) return std::optional<Exit>();
  exit_ = exit_from_wait_status(wstatus);
  return exit_;
}

error::Status Child::kill() {
  // A reaped child's pid may already belong to another process.
  if (exit_) return {};
  if (::kill(pid_, SIGKILL) != 0) return error::fail(error::os_message(errno));
  return {};
}

error::Result<Exit> Child::wait() {
  if (exit_) return *exit_;
  if (group_) {
    if (auto exited = exited_forgetting_group(true); !exited) return std::unexpected(exited.error());
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return error::fail(error::os_message(errno));
  }
  exit_ = exit_from_wait_status(wstatus);
  return *exit_;
}

error::Result<Child> spawn(const Command& command, int stdout_fd, int stderr_fd) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  if (!command.new_process_group) {
    auto pid = spawn_pid(command, -1, stdout_fd, stderr_fd);
    if (!pid) return std::unexpected(pid.error());
    return Child(*pid);
  }
  // An interrupt between the start and the recording would leave the group running.
  interrupt::SignalBlock block;
  auto pid = spawn_pid(command, -1, stdout_fd, stderr_fd);
  if (!pid) return std::unexpected(pid.error());
  interrupt::record_group(*pid);
  return Child(*pid, true);
}

error::Result<std::optional<Exit>> wait_with_limit(Child& child, std::uint64_t limit_secs) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto exit = child.try_wait();
    if (!exit) return std::unexpected(exit.error());
    if (*exit) return *exit;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (static_cast<std::uint64_t>(elapsed.count()) >= limit_secs) return std::optional<Exit>();
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

error::Result<Exit> kill_group(pid_t group) {
  Command command;
  command.argv = {"kill", "-KILL", "--", "-" + std::to_string(group)};
  auto killed = status(command);
  // Without the program the group still has to go, or its grandchildren outlive the caller.
  if (!killed) (void)::kill(-group, SIGKILL);
  return killed;
}

namespace {

// A file that vanishes with its last descriptor: created in the temporary directory and unlinked.
error::Result<OwnedFd> unnamed_temp_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "korvex-output-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::os_error("create temporary file", errno));
  ::unlink(name.c_str());
  return OwnedFd(fd);
}

error::Result<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(error::os_error("read captured output", errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::os_error("read captured output", errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Starts the command in its own group and waits within the limit; nullopt once the group had to
// be killed.
error::Result<std::optional<Exit>> run_group_with_limit(const Command& command, int out_fd, int err_fd,
                                                        std::uint64_t limit_secs) {
  Command grouped = command;
  grouped.new_process_group = true;
  std::string program = command.argv.empty() ? std::string() : command.argv.front();
  auto child = error::with_context(spawn(grouped, out_fd, err_fd), "could not start `" + program + "`");
  if (!child) return std::unexpected(child.error());
  auto exit = wait_with_limit(*child, limit_secs);
  if (exit && *exit) return *exit;
  (void)kill_group(child->id());
  auto reaped = child->wait();
  if (!exit) return std::unexpected(exit.error());
  if (!reaped) return std::unexpected(reaped.error());
  return std::optional<Exit>();
}

}  // namespace

error::Result<std::optional<Output>> output_with_limit(const Command& command, std::uint64_t limit_secs) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  auto out = unnamed_temp_file();
  if (!out) return std::unexpected(out.error());
  auto err = unnamed_temp_file();
  if (!err) return std::unexpected(err.error());
  auto exit = run_group_with_limit(command, out->get(), err->get(), limit_secs);
  if (!exit) return std::unexpected(exit.error());
  if (!*exit) return std::optional<Output>();
  Output result;
  result.exit = **exit;
  auto out_text = read_from_start(out->get());
  if (!out_text) return std::unexpected(out_text.error());
  auto err_text = read_from_start(err->get());
  if (!err_text) return std::unexpected(err_text.error());
  result.out = std::move(*out_text);
  result.err = std::move(*err_text);
  return std::optional<Output>(std::move(result));
}

error::Result<std::optional<Exit>> status_with_limit(const Command& command, std::uint64_t limit_secs) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  return run_group_with_limit(command, -1, -1, limit_secs);
}

}  // namespace korvex_common::process
