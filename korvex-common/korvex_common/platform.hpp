// The few calls that differ between Linux and macOS, as free functions; everything else stays
// POSIX. The macOS branches are compiled only there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "korvex_common/error.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/process.hpp"

namespace korvex_common::platform {

// The path of the running executable, links resolved. Error: the system's message alone.
error::Result<std::filesystem::path> current_exe();

// The two ends of an unnamed pipe.
struct Pipe {
  files::OwnedFd read;
  files::OwnedFd write;
};

// A new pipe whose two ends are close-on-exec, so that no child started meanwhile inherits them
// (`pipe2` on Linux; `pipe` and then `fcntl` on macOS, which has no `pipe2`).
// Error: "create pipe" over the system's message.
error::Result<Pipe> make_pipe();

// Sleeps for `timeout` at most, and less once the child `pid` (started by us, not yet reaped) has
// ended or a signal arrives, so that a wait that polls learns of an exit at once. Linux: polls a
// pidfd of the child; macOS, or a kernel without pidfds: a plain sleep.
void sleep_while_running(pid_t pid, std::chrono::milliseconds timeout);

// Whether an opened file can be shown to someone: always on macOS; elsewhere only in a graphical
// session, that is with DISPLAY or WAYLAND_DISPLAY set to a non-empty value.
bool can_show_opened_files();

// The command that opens `path` with the desktop's default application, `path` its only
// argument: `open` on macOS, `xdg-open` elsewhere (both looked up on PATH).
process::Command open_file_command(const std::filesystem::path& path);

// Runs `open_file_command` with the standard streams inherited and waits for it. Without a
// graphical session (`can_show_opened_files`) nothing is started and the result is nullopt.
// Error: the opener could not be started ("could not start `xdg-open`" over the cause).
error::Result<std::optional<process::Exit>> open_file(const std::filesystem::path& path);

// Has the calling process end its whole process group (SIGKILL to the group, itself included) as
// soon as its parent process is gone, however the parent ended, SIGKILL included: what a killed
// parent started must not run on unwatched and without a time limit. Armed only in a process that
// leads its own group, since ending someone else's group would hit processes that are not ours;
// the result tells whether it was armed.
// Linux: the parent-death signal (PR_SET_PDEATHSIG) as SIGHUP, whose handler this replaces. That
// signal comes when the parent's thread that started us ends, so such a child must be started
// from a thread that lives as long as the parent (the main one). A parent that ended before the
// call goes unnoticed, so the call belongs at the very start.
// macOS, which has no such signal: a thread that waits for the parent's exit (kqueue).
bool end_group_with_parent();

// A run holds texts of tens of megabytes one after another (LCOV files, git's diffs, the pages).
// glibc serves a block above its mmap threshold from the system and gives it back when freed, but
// raises the threshold to the size of each such block freed, so that later texts stay in the heap
// and its peak grows with them: the threshold is fixed at 4 MB instead. Elsewhere nothing.
void fix_large_block_threshold();
// Gives the free pages of every heap arena back to the system. glibc gives each thread an arena of
// its own, and what another thread allocated and then freed stays there, where the main thread's
// later blocks cannot use it. Elsewhere nothing.
void give_back_free_memory();

}  // namespace korvex_common::platform
