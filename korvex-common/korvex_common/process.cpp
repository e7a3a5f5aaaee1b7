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
#include "korvex_common/platform.hpp"

extern char** environ;

namespace korvex_common::process {
namespace {

using files::OwnedFd;
using platform::Pipe;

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

// The result of a posix_spawn setup call, which returns its error number rather than setting errno.
error::Status spawn_call(int rc) {
  if (rc != 0) return error::fail(error::os_message(rc));
  return {};
}

// A signal set call, which sets errno.
error::Status sigset_call(int rc) {
  if (rc != 0) return error::fail(error::os_message(errno));
  return {};
}

// posix_spawn's attributes and file actions, each destroyed with this once initialised.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
  }

  // Default signal dispositions and an empty signal mask in the child, whatever the parent
  // ignores or blocks; a process group of its own when the command asks for one.
  error::Status set_attributes(const Command& command) {
    KORVEX_TRY(spawn_call(posix_spawnattr_init(&attr_)));
    attr_ready_ = true;
    sigset_t all;
    sigset_t none;
    KORVEX_TRY(sigset_call(sigfillset(&all)));
    KORVEX_TRY(sigset_call(sigemptyset(&none)));
    KORVEX_TRY(spawn_call(posix_spawnattr_setsigdefault(&attr_, &all)));
    KORVEX_TRY(spawn_call(posix_spawnattr_setsigmask(&attr_, &none)));
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.group == Group::Own) {
      KORVEX_TRY(spawn_call(posix_spawnattr_setpgroup(&attr_, 0)));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return spawn_call(posix_spawnattr_setflags(&attr_, flags));
  }

  // The child's descriptors 0..2 and working directory (in: -1 for `stdin_file` or /dev/null;
  // out, err: -1 for inherited).
  error::Status set_file_actions(const Command& command, int in_fd, int out_fd, int err_fd) {
    KORVEX_TRY(spawn_call(posix_spawn_file_actions_init(&actions_)));
    actions_ready_ = true;
    if (in_fd >= 0) {
      KORVEX_TRY(spawn_call(posix_spawn_file_actions_adddup2(&actions_, in_fd, 0)));
    } else {
      const char* source = command.stdin_file ? command.stdin_file->c_str() : "/dev/null";
      KORVEX_TRY(spawn_call(posix_spawn_file_actions_addopen(&actions_, 0, source, O_RDONLY, 0)));
    }
    if (out_fd >= 0) KORVEX_TRY(spawn_call(posix_spawn_file_actions_adddup2(&actions_, out_fd, 1)));
    if (err_fd >= 0) KORVEX_TRY(spawn_call(posix_spawn_file_actions_adddup2(&actions_, err_fd, 2)));
    if (command.cwd) return spawn_call(posix_spawn_file_actions_addchdir_np(&actions_, command.cwd->c_str()));
    return {};
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// Starts the child with the given descriptors as its fds 0..2 (see `set_file_actions`).
// Error: the operating system's error alone.
error::Result<pid_t> spawn_pid(const Command& command, int in_fd, int out_fd, int err_fd) {
  if (command.argv.empty()) return error::fail("empty command");
  SpawnSetup setup;
  KORVEX_TRY(setup.set_attributes(command));
  KORVEX_TRY(setup.set_file_actions(command, in_fd, out_fd, err_fd));
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_items = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_items) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.argv.front().c_str(), setup.actions(), setup.attr(), argv.data(),
                                envp.data());
  if (rc != 0) return error::fail(error::os_message(rc));
  return pid;
}

// While it lives, writing to a pipe whose reader has gone fails with EPIPE instead of ending
// this process with SIGPIPE: a child may stop reading its input early.
class SigpipeIgnored {
 public:
  SigpipeIgnored() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
  ~SigpipeIgnored() { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int);
};

// The pipe for a child's standard input when the command feeds it data.
error::Result<std::optional<Pipe>> input_pipe(const Command& command) {
  if (!command.stdin_data) return std::optional<Pipe>();
  return error::transform(platform::make_pipe(), [](Pipe pipe) { return std::optional<Pipe>(std::move(pipe)); });
}

// The start error of output(), status() and the runs with a limit: "could not start `{program}`".
std::string start_failure(const Command& command) {
  return "could not start `" + (command.argv.empty() ? std::string() : command.argv.front()) + "`";
}

error::Result<pid_t> spawn_for_run(const Command& command, int in_fd, int out_fd, int err_fd) {
  return error::with_context(spawn_pid(command, in_fd, out_fd, err_fd), start_failure(command));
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

namespace {

// The parent's ends of the pipes of a child started by output(): its standard input (none when it
// reads /dev/null, closed once everything is written) and its standard output and error (closed
// at their ends).
struct ParentEnds {
  OwnedFd in;
  OwnedFd out;
  OwnedFd err;
};

// Writes as much of the rest of `data` as the pipe takes now; closes the pipe once all is written
// or the reader has gone.
void feed(OwnedFd& in, std::string_view data, std::size_t& written, short revents) {
  const ssize_t n = ::write(in.get(), data.data() + written, data.size() - written);
  if (n > 0) written += static_cast<std::size_t>(n);
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= data.size() || (revents & (POLLERR | POLLHUP))) {
    in.reset();
  }
}

// Appends what the pipe holds now; closes it at its end or on an error.
void drain(OwnedFd& source, std::string& sink) {
  char buffer[65536];
  const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    source.reset();
  }
}

// Feeds standard input and drains both outputs together, so that no pipe fills up and blocks the
// child, until both outputs have ended (or polling fails).
void exchange(ParentEnds& ends, std::string_view data, Output& result) {
  std::size_t written = 0;
  if (data.empty()) ends.in.reset();
  while (ends.out.get() >= 0 || ends.err.get() >= 0) {
    std::vector<pollfd> fds;
    if (ends.out.get() >= 0) fds.push_back({ends.out.get(), POLLIN, 0});
    if (ends.err.get() >= 0) fds.push_back({ends.err.get(), POLLIN, 0});
    if (ends.in.get() >= 0) fds.push_back({ends.in.get(), POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == ends.in.get()) {
        feed(ends.in, data, written, p.revents);
      } else if (p.fd == ends.out.get()) {
        drain(ends.out, result.out);
      } else {
        drain(ends.err, result.err);
      }
    }
  }
}

}  // namespace

error::Result<Output> output(const Command& command) {
  KORVEX_TRY_ASSIGN(Pipe out_pipe, platform::make_pipe());
  KORVEX_TRY_ASSIGN(Pipe err_pipe, platform::make_pipe());
  KORVEX_TRY_ASSIGN(std::optional<Pipe> in_pipe, input_pipe(command));
  // Our end must not block: the child may be waiting for us to read its output meanwhile.
  if (in_pipe && ::fcntl(in_pipe->write.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(error::os_error("create pipe", errno));
  }
  KORVEX_TRY_ASSIGN(const pid_t pid, spawn_for_run(command, in_pipe ? in_pipe->read.get() : -1, out_pipe.write.get(),
                                                   err_pipe.write.get()));
  ParentEnds ends{in_pipe ? std::move(in_pipe->write) : OwnedFd(), std::move(out_pipe.read), std::move(err_pipe.read)};
  // The child's ends close here, so each output ends when the child (and whatever it started) does.
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (in_pipe) in_pipe->read.reset();

  Output result;
  {
    SigpipeIgnored sigpipe;
    exchange(ends, command.stdin_data.value_or(""), result);
  }
  ends.in.reset();
  result.exit = wait_for(pid);
  return result;
}

error::Result<Exit> status(const Command& command) {
  KORVEX_TRY_ASSIGN(std::optional<Pipe> in_pipe, input_pipe(command));
  KORVEX_TRY_ASSIGN(const pid_t pid, spawn_for_run(command, in_pipe ? in_pipe->read.get() : -1, -1, -1));
  if (in_pipe) {
    in_pipe->read.reset();
    {
      SigpipeIgnored sigpipe;
      // A write that fails has found the reader gone: the child stopped reading early.
      (void)files::write_fd(in_pipe->write.get(), *command.stdin_data);
    }
    in_pipe->write.reset();
  }
  return wait_for(pid);
}

error::Result<files::OwnedFd> create_output_file(const std::filesystem::path& path) {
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
  if (group_ == Group::Own) {
    KORVEX_TRY_ASSIGN(const bool exited, exited_forgetting_group(false));
    if (!exited) return std::optional<Exit>();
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
  if (group_ == Group::Own) KORVEX_TRY(exited_forgetting_group(true));
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return error::fail(error::os_message(errno));
  }
  exit_ = exit_from_wait_status(wstatus);
  return *exit_;
}

error::Result<Child> spawn(const Command& command, int stdout_fd, int stderr_fd) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  if (command.group == Group::Shared) {
    return error::transform(spawn_pid(command, -1, stdout_fd, stderr_fd), [](pid_t pid) { return Child(pid); });
  }
  // An interrupt between the start and the recording would leave the group running.
  interrupt::SignalBlock block;
  return error::transform(spawn_pid(command, -1, stdout_fd, stderr_fd), [](pid_t pid) {
    interrupt::record_group(pid);
    return Child(pid, Group::Own);
  });
}

error::Result<std::optional<Exit>> wait_with_limit(Child& child, std::uint64_t limit_secs) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    KORVEX_TRY_ASSIGN(const std::optional<Exit> exit, child.try_wait());
    if (exit) return exit;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (static_cast<std::uint64_t>(elapsed.count()) >= limit_secs) return std::optional<Exit>();
    // Woken by the child's exit: a run waits for two levels of processes (korvex, the adapter, the
    // toolchain), and sleeping out each interval cost a small crate's run a quarter of its time.
    platform::sleep_while_running(child.id(), POLL_INTERVAL);
  }
}

error::Result<Exit> kill_group(pid_t group) {
  Command command;
  command.argv = {"kill", "-KILL", "--", "-" + std::to_string(group)};
  auto killed = status(command);
  // Whenever the program did not do it (missing, or failing), the group still has to go, or its
  // grandchildren outlive the caller.
  if (!killed || !killed->success()) (void)::kill(-group, SIGKILL);
  return killed;
}

namespace {

// SIGKILL to the child while it still runs, then reaps it.
error::Status kill_and_reap(Child& child) {
  KORVEX_TRY_ASSIGN(const std::optional<Exit> exited, child.try_wait());
  if (!exited) KORVEX_TRY(child.kill());
  KORVEX_TRY(child.wait());
  return {};
}

}  // namespace

void end_group(pid_t group) {
  // While a process of the group lives its id stays taken, so the signal can reach no other.
  if (group <= 0 || ::kill(-group, SIGTERM) != 0) return;  // nothing of it is left
  // Recorded again while it may still run, so that an interrupt in the grace ends it too.
  const bool recorded = interrupt::record_group(group);
  const auto deadline = std::chrono::steady_clock::now() + GROUP_END_GRACE;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(POLL_INTERVAL);
    gone = ::kill(-group, 0) != 0;
  }
  if (!gone) (void)::kill(-group, SIGKILL);
  if (recorded) interrupt::forget_group(group);
}

error::Result<LimitedExit> status_with_limit(Child& child, std::uint64_t limit_secs) {
  auto waited = wait_with_limit(child, limit_secs);
  if (waited && *waited) {
    // What the child left running in its group would outlive it.
    if (child.group() == Group::Own) end_group(child.id());
    return LimitedExit{**waited, std::nullopt};
  }
  LimitedExit ended;
  if (child.group() == Group::Own) ended.group_kill = kill_group(child.id());
  auto reaped = kill_and_reap(child);
  KORVEX_TRY(waited);
  KORVEX_TRY(reaped);
  return ended;
}

namespace {

// A file that vanishes with its last descriptor: created in the temporary directory and unlinked.
error::Result<OwnedFd> unnamed_temp_file() {
  const std::filesystem::path dir = files::temp_dir().value_or("/tmp");
  std::string name = (dir / "korvex-output-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::os_error("create temporary file", errno));
  ::unlink(name.c_str());
  return OwnedFd(fd);
}

error::Result<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(error::os_error("read captured output", errno));
  return error::with_context(files::read_fd(fd), "read captured output");
}

// Starts the command in its own group and waits within the limit; nullopt once the group had to
// be killed, however `kill` fared (the group has had SIGKILL either way).
error::Result<std::optional<Exit>> run_group_with_limit(const Command& command, int out_fd, int err_fd,
                                                        std::uint64_t limit_secs) {
  Command grouped = command;
  grouped.group = Group::Own;
  KORVEX_TRY_ASSIGN(Child child, error::with_context(spawn(grouped, out_fd, err_fd), start_failure(command)));
  KORVEX_TRY_ASSIGN(const LimitedExit ended, status_with_limit(child, limit_secs));
  return ended.exit;
}

}  // namespace

error::Result<std::optional<Output>> output_with_limit(const Command& command, std::uint64_t limit_secs) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  KORVEX_TRY_ASSIGN(const OwnedFd out, unnamed_temp_file());
  KORVEX_TRY_ASSIGN(const OwnedFd err, unnamed_temp_file());
  KORVEX_TRY_ASSIGN(const std::optional<Exit> exit, run_group_with_limit(command, out.get(), err.get(), limit_secs));
  if (!exit) return std::optional<Output>();
  Output result;
  result.exit = *exit;
  KORVEX_TRY_ASSIGN(result.out, read_from_start(out.get()));
  KORVEX_TRY_ASSIGN(result.err, read_from_start(err.get()));
  return std::optional<Output>(std::move(result));
}

error::Result<std::optional<Exit>> status_with_limit(const Command& command, std::uint64_t limit_secs) {
  if (command.stdin_data) return error::fail("standard input data needs output() or status()");
  return run_group_with_limit(command, -1, -1, limit_secs);
}

}  // namespace korvex_common::process
