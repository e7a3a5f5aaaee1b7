#include "korvex_common/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korvex_common/error.hpp"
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

// Parts made out of order still reach the caller in order, and no more than `ahead` are made and
// not yet taken; a part refused ends the work there, after the parts started have ended.
TEST(Background, PartsAreTakenInOrderWithFewAheadAndTheFirstRefusalEndsTheWork) {
  std::atomic<int> untaken = 0;
  std::atomic<int> most_untaken = 0;
  std::atomic<int> made = 0;
  std::vector<std::string> taken;
  auto make = [&](std::size_t index) {
    const int now = ++untaken;
    for (int seen = most_untaken; now > seen && !most_untaken.compare_exchange_weak(seen, now);) {
    }
    // The earlier parts take longer, so later ones end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(index % 3 == 0 ? 20 : 1));
    ++made;
    return std::to_string(index);
  };
  auto take = [&](std::string part) -> korvex_common::error::Status {
    --untaken;
    taken.push_back(part);
    if (part == "7") return korvex_common::error::fail("refused");
    return {};
  };
  auto status = korvex_common::background::in_order(20, 3, make, take);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "refused");
  EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_LE(most_untaken.load(), 3);
  EXPECT_LE(made.load(), 10);  // the refused part and at most two started after it

  taken.clear();
  untaken = 0;
  EXPECT_TRUE(korvex_common::background::in_order(5, 8, make, [&](std::string part) -> korvex_common::error::Status {
    taken.push_back(part);
    return {};
  }));
  EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(Background, EveryIndexIsDoneOnceWhateverTheThreads) {
  for (std::size_t threads : {0, 1, 3, 64}) {
    std::vector<std::atomic<int>> done(100);
    korvex_common::background::for_each_index(done.size(), threads, [&](std::size_t index) { ++done[index]; });
    for (const auto& times : done) EXPECT_EQ(times.load(), 1) << threads << " threads";
  }
  korvex_common::background::for_each_index(0, 4, [](std::size_t) { FAIL(); });
}

}  // namespace
