#include "korvex_common/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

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

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<int> deferrals{0};
std::atomic<bool> pending{false};

extern "C" void on_interrupt(int) {
  // Only async-signal-safe calls here: atomic loads and stores, kill(2) and _exit(2).
  for (auto& slot : groups) {
    pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  if (deferrals.load() > 0 && !pending.exchange(true)) return;
  for (auto& slot : spared_groups) {
    pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  ::_exit(INTERRUPTED_STATUS);
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

error::Status install() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_signals();  // a second signal waits; the first one ends us anyway
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM}) {
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(error::os_error("install signal handler", errno));
  }
  return {};
}

bool record_group(pid_t group) {
  if (group <= 0) return false;
  for (auto& slot : sparings.load() > 0 ? spared_groups : groups) {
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

bool is_recorded(pid_t group) {
  if (group <= 0) return false;
  for (auto* slots : {&groups, &spared_groups}) {
    for (auto& slot : *slots) {
      if (slot.load() == group) return true;
    }
  }
  return false;
}

Sparing::Sparing() { sparings.fetch_add(1); }
Sparing::~Sparing() { sparings.fetch_sub(1); }

Deferral::Deferral() { deferrals.fetch_add(1); }
Deferral::~Deferral() { deferrals.fetch_sub(1); }

bool requested() { return pending.load(); }

void exit_interrupted() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(INTERRUPTED_STATUS);
}

SignalBlock::SignalBlock() {
  sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace korvex_common::interrupt
