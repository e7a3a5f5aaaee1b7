// Interrupting the program (SIGINT, SIGTERM, and SIGHUP when the terminal closes) while a child
// runs in a process group of its own. The terminal's Ctrl-C and hangup reach only the groups the
// shell knows, so such a child (an adapter and every toolchain process it started) would outlive
// us: the handler kills every recorded group with SIGKILL, removes every recorded temporary file
// and then ends the program with status 130 (129 for SIGHUP).
//
// Some work must not be abandoned half-way (services that were started have to be stopped): while
// a `Deferral` lives, the first signal kills the groups but only notes the request, and the program
// ends itself at its next check (`requested`, then `exit_interrupted`). A second signal ends it at once.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>

#include "korvex_common/error.hpp"

namespace korvex_common::interrupt {

// The exit status of a program ended by SIGINT or SIGTERM, and by SIGHUP (128 + the signal, as a
// shell reports a hangup).
inline constexpr int INTERRUPTED_STATUS = 130;
inline constexpr int HANGUP_STATUS = 129;

// Installs the handler for SIGINT, SIGTERM and SIGHUP, once for the whole program (calling it
// again changes nothing). Error: the operating system's error of sigaction.
error::Status install();

// The groups the handler kills. Recording fails (false) only when every slot is taken; a group
// id of 0 or below is never recorded. Both are lock-free and may race with the handler. A group
// recorded after a deferral held an interrupt back, outside a sparing, is killed at once.
bool record_group(pid_t group);
void forget_group(pid_t group);

// The temporary files the handler removes before it ends the program, so that an interrupt leaves
// no half-written file behind. Recording fails (false) when every slot is taken or the path is too
// long to keep; the file is then simply not removed. Forgetting a path never recorded does nothing.
bool record_temporary(const std::filesystem::path& path);
void forget_temporary(const std::filesystem::path& path);

// While one lives, a first interrupt is noted instead of ending the program (the groups are
// killed all the same). Nested deferrals count.
class Deferral {
 public:
  Deferral();
  ~Deferral();
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;
};

// While one lives, the groups started are spared by a first interrupt that a deferral holds back:
// work that must finish even then (stopping services) runs on, and dies only when the program
// ends with a second signal. Outside a deferral such groups die like any other.
class Sparing {
 public:
  Sparing();
  ~Sparing();
  Sparing(const Sparing&) = delete;
  Sparing& operator=(const Sparing&) = delete;
};

// Whether an interrupt arrived while a deferral was held.
bool requested();
// Removes the recorded temporary files, flushes the standard streams and ends the program with
// the status of the signal that was noted (INTERRUPTED_STATUS when none was).
[[noreturn]] void exit_interrupted();

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread while it lives, so that a child can be
// started and its group recorded without the signal falling in between; a signal that arrives
// meanwhile is delivered when the block ends.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace korvex_common::interrupt
