#include "korvex_common/background.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace {

bool blocked_here(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// An interrupt must reach the main thread, which records the groups of the children it starts:
// the work's thread never takes one, and the caller's own mask stays as it was.
TEST(Background, WorkRunsWithTheInterruptSignalsHeldBackAndGivesItsResult) {
  ASSERT_FALSE(blocked_here(SIGINT));
  auto work = korvex_common::background::start(
      [] { return blocked_here(SIGINT) && blocked_here(SIGTERM) && blocked_here(SIGHUP) ? 42 : 0; });
  EXPECT_EQ(work.get(), 42);
  EXPECT_FALSE(blocked_here(SIGINT));
}

}  // namespace
