// Child processes started from an argument vector (never through a shell), with every descriptor
// of ours closed in the child. A program that cannot be started is an error; an exit status that
// is not zero is a result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex_common/error.hpp"
#include "korvex_common/files.hpp"

namespace korvex_common::process {

// Whether a child runs in our process group or in one of its own (its id the child's pid), which
// can be killed with everything the child started.
enum class Group { Shared, Own };

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  // Laid over the inherited environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::optional<std::string> stdin_data;  // fed through a pipe; otherwise /dev/null
  std::optional<std::filesystem::path> stdin_file;  // read from this file (when no stdin_data)
  // Group::Own: spawn() records the child's group with korvex_common::interrupt until the child is
  // reaped, since the terminal's Ctrl-C no longer reaches it.
  Group group = Group::Shared;
};

struct Exit {
  int code = -1;    // exit code, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended the child, or 0
  bool success() const { return code == 0; }
};

struct Output {
  Exit exit;
  std::string out;
  std::string err;
};

// Runs to completion with standard output and error captured.
// Start failure: "could not start `{program}`" over the system error.
error::Result<Output> output(const Command& command);
// Runs to completion with the standard streams inherited (standard input from /dev/null unless
// `stdin_data` is set).
error::Result<Exit> status(const Command& command);

// The exit of a waitpid status word.
Exit exit_from_wait_status(int wait_status);

// A file for a child's output: created or truncated, mode 0666 before the umask, close-on-exec.
// It opens what is at the path (a device such as /dev/null); a log in a run is made with
// files::create_replacing instead.
// Error: the operating system's error alone.
error::Result<files::OwnedFd> create_output_file(const std::filesystem::path& path);

// A started child that the caller waits for. Nothing is done to it on destruction. A child that
// leads a recorded process group (Group::Own) has its group forgotten just before it is reaped,
// while its id cannot yet belong to another process.
class Child {
 public:
  explicit Child(pid_t pid, Group group = Group::Shared) : pid_(pid), group_(group) {}
  pid_t id() const { return pid_; }
  Group group() const { return group_; }
  // Without blocking: the exit once the child has ended, nullopt while it still runs.
  error::Result<std::optional<Exit>> try_wait();
  // SIGKILL to the child alone (nothing when it has already been reaped).
  error::Status kill();
  // Blocks until the child has ended.
  error::Result<Exit> wait();

 private:
  // For a group leader: whether it has exited, asked without reaping it (`block`: wait for the
  // exit), its group forgotten once it has.
  error::Result<bool> exited_forgetting_group(bool block);

  pid_t pid_;
  Group group_ = Group::Shared;
  std::optional<Exit> exit_;
};

// Starts the command with its standard output and error sent straight into the given descriptors
// (-1: inherited). Standard input comes from `stdin_file` or /dev/null; `stdin_data` cannot be fed
// to a child started this way. Error: the operating system's error alone, so callers add their
// own context.
error::Result<Child> spawn(const Command& command, int stdout_fd, int stderr_fd);

inline constexpr std::chrono::milliseconds POLL_INTERVAL{25};

// Polls the child every POLL_INTERVAL, woken early by its exit, until it exits (its exit) or until
// `limit_secs` whole seconds have elapsed since the call began (nullopt; the child is left running). A limit of 0
// gives up at the first poll that finds the child running.
error::Result<std::optional<Exit>> wait_with_limit(Child& child, std::uint64_t limit_secs);

// Runs `kill -KILL -- -{group}` and waits for it: SIGKILL to every process of the group. When
// `kill` cannot be started (the error) or exits unsuccessfully (its exit), the group is sent
// SIGKILL by the kill system call instead, so no process of it survives either way.
error::Result<Exit> kill_group(pid_t group);

// How long the processes of a group are given to end after SIGTERM before they get SIGKILL.
inline constexpr std::chrono::milliseconds GROUP_END_GRACE{2000};

// Ends what is left of a process group whose leader has exited and been reaped: SIGTERM to the
// group, and SIGKILL to whatever of it still runs GROUP_END_GRACE later. A group with nothing left
// costs no wait. A process that left the group (setsid) is out of reach.
void end_group(pid_t group);

// What became of a child given a time limit.
struct LimitedExit {
  // The child's exit; nullopt when the limit passed first and the child was killed and reaped.
  std::optional<Exit> exit;
  // For a group leader killed at the limit: what `kill_group` gave (the exit of `kill`, or why it
  // could not be started). The group has had SIGKILL either way.
  std::optional<error::Result<Exit>> group_kill;
};

// The one way a started child is given a time limit: it is waited for as `wait_with_limit` does,
// and once a group leader has exited, what it left in its group is ended (`end_group`).
// Once the limit has passed, or when waiting fails, a group leader's whole group is killed
// (`kill_group`), the child itself is sent SIGKILL while it still runs, and it is reaped, so that
// nothing of it is left. Error: waiting failed (the child is ended all the same), or ending or
// reaping it did.
error::Result<LimitedExit> status_with_limit(Child& child, std::uint64_t limit_secs);

// Runs the command in a process group of its own for at most `limit_secs` whole seconds (the
// child's `status_with_limit`), with standard output and error captured through unnamed temporary
// files (a pipe that nobody reads while we poll could fill and stall the child). Past the limit the
// whole group is killed and reaped, and the result is nullopt. Start failure: "could not start
// `{program}`" over the cause.
error::Result<std::optional<Output>> output_with_limit(const Command& command, std::uint64_t limit_secs);
// The same with the standard streams inherited (standard input from `stdin_file` or /dev/null).
error::Result<std::optional<Exit>> status_with_limit(const Command& command, std::uint64_t limit_secs);

}  // namespace korvex_common::process
