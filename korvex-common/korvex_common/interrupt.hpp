// Interrupting the program (SIGINT, SIGTERM) while a child runs in a process group of its own.
// The terminal's Ctrl-C reaches only the foreground group, so such a child (an adapter and every
// toolchain process it started) would outlive us: the handler kills every recorded group with
// SIGKILL and then ends the program with status 130.
//
// Some work must not be abandoned half-way (services that were started have to be stopped): while
// a `Deferral` lives, the first signal kills the groups but only notes the request, and the program
// ends itself at its next check with `exit_if_requested`. A second signal ends it at once.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "korvex_common/error.hpp"

namespace korvex_common::interrupt {

inline constexpr int INTERRUPTED_STATUS = 130;

// Installs the handler for SIGINT and SIGTERM, once for the whole program (calling it again
// changes nothing). Error: the operating system's error of sigaction.
error::Status install();

// The groups the handler kills. Recording fails (false) only when every slot is taken; a group
// id of 0 or below is never recorded. Both are lock-free and may race with the handler.
bool record_group(pid_t group);
void forget_group(pid_t group);
bool is_recorded(pid_t group);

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
// Flushes the standard streams and ends the program with INTERRUPTED_STATUS.
[[noreturn]] void exit_interrupted();

// Holds SIGINT and SIGTERM back from the calling thread while it lives, so that a child can be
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
