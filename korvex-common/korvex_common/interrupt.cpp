#include "korvex_common/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace korvex_common::interrupt {
namespace {

// More than the one adapter that runs at a time, so a test or a later caller with a second group
// child is still covered.
constexpr std::size_t SLOT_COUNT = 16;

static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the groups");
std::array<std::atomic<pid_t>, SLOT_COUNT> groups{};
// Groups started while a `Sparing` lived: killed only when the handler ends the program.
std::array<std::atomic<pid_t>, SLOT_COUNT> spared_groups{};
std::atomic<int> sparings{0};

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> deferrals{0};
// The signal a deferral held back, or 0.
std::atomic<int> pending{0};

// A temporary file's path, kept where the handler can read it without allocating.
struct TemporarySlot {
  enum State : int { Free, Writing, Ready };
  std::atomic<int> state{Free};
  char path[PATH_MAX];
};
std::array<TemporarySlot, SLOT_COUNT> temporaries{};

int status_of(int signal) { return signal == SIGHUP ? HANGUP_STATUS : INTERRUPTED_STATUS; }

// Async-signal-safe: atomic loads and unlink(2).
void remove_temporaries() {
  for (auto& slot : temporaries) {
    if (slot.state.load() == TemporarySlot::Ready) ::unlink(slot.path);
  }
}

extern "C" void on_interrupt(int signal) {
  // Only async-signal-safe calls here: atomic loads and stores, kill(2), unlink(2) and _exit(2).
  for (auto& slot : groups) {
    pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  int none = 0;
  if (deferrals.load() > 0 && pending.compare_exchange_strong(none, signal)) return;
  for (auto& slot : spared_groups) {
    pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  remove_temporaries();
  ::_exit(status_of(signal));
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

error::Status install() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_signals();  // a second signal waits; the first one ends us anyway
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(error::os_error("install signal handler", errno));
  }
  return {};
}

bool record_group(pid_t group) {
  if (group <= 0) return false;
  const bool spared = sparings.load() > 0;
  // A held-back interrupt killed the groups that lived then; one started after it is meant to go too.
  if (!spared && pending.load() != 0) ::kill(-group, SIGKILL);
  for (auto& slot : spared ? spared_groups : groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void forget_group(pid_t group) {
  if (group <= 0) return;
  for (auto* slots : {&groups, &spared_groups}) {
    for (auto& slot : *slots) {
      pid_t expected = group;
      slot.compare_exchange_strong(expected, 0);
    }
  }
}

bool record_temporary(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= PATH_MAX) return false;
  for (auto& slot : temporaries) {
    int free = TemporarySlot::Free;
    if (!slot.state.compare_exchange_strong(free, TemporarySlot::Writing)) continue;
    std::memcpy(slot.path, text.c_str(), text.size() + 1);
    slot.state.store(TemporarySlot::Ready);
    return true;
  }
  return false;
}

void forget_temporary(const std::filesystem::path& path) {
  for (auto& slot : temporaries) {
    int ready = TemporarySlot::Ready;
    if (slot.state.load() != ready || path.native() != slot.path) continue;
    if (slot.state.compare_exchange_strong(ready, TemporarySlot::Free)) return;
  }
}

Sparing::Sparing() { sparings.fetch_add(1); }
Sparing::~Sparing() { sparings.fetch_sub(1); }

Deferral::Deferral() { deferrals.fetch_add(1); }
Deferral::~Deferral() { deferrals.fetch_sub(1); }

bool requested() { return pending.load() != 0; }

void exit_interrupted() {
  remove_temporaries();
  std::fflush(stdout);
  std::fflush(stderr);
  const int signal = pending.load();
  ::_exit(signal == 0 ? INTERRUPTED_STATUS : status_of(signal));
}

SignalBlock::SignalBlock() {
  sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace korvex_common::interrupt
