// Work that runs on a thread of its own while the caller goes on, for the steps of a run that
// neither read nor change what the other does (asking git while results are read, writing one page
// while the other is built). The thread holds the interrupt signals back for its whole life, so
// that they reach the main thread, which starts children and records their groups under its own
// signal block. The future's result is the work's; its destructor waits for the work to end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex_common/interrupt.hpp"

namespace korvex_common::background {

template <class Work>
std::future<std::invoke_result_t<Work>> start(Work work) {
  return std::async(std::launch::async, [work = std::move(work)]() mutable {
    const interrupt::SignalBlock interrupts_to_the_main_thread;
    return work();
  });
}

// Threads worth running at once beside the caller: the machine's cores, at most eight.
inline std::size_t worth_running() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs `work(index)` for every index from 0 to count - 1 on up to `threads` threads of their own,
// each taking the next index left; ends when every index is done. `work` must not touch what
// another index does.
template <class Work>
void for_each_index(std::size_t count, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next = 0;
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < std::min(std::max<std::size_t>(threads, 1), count); ++i) {
    running.push_back(start([&] {
      for (std::size_t index = next++; index < count; index = next++) work(index);
    }));
  }
  for (auto& thread : running) thread.get();
}

// Makes the parts 0 to count - 1 with `make(index)` on threads of their own, at most `ahead` of them
// made and not yet taken, and hands each to `take(part)` on the calling thread, in order: a large
// output made in parallel and written in its order, holding only a few parts at a time. Stops at
// the first part `take` refuses and gives its status, once the parts started have ended. `make`
// must not touch what `take` or another part does.
template <class Make, class Take>
auto in_order(std::size_t count, std::size_t ahead, const Make& make, const Take& take)
    -> std::invoke_result_t<const Take&, std::invoke_result_t<const Make&, std::size_t>> {
  using Part = std::invoke_result_t<const Make&, std::size_t>;
  std::deque<std::future<Part>> started;
  std::size_t next = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    while (next < count && next < taken + std::max<std::size_t>(ahead, 1)) {
      started.push_back(start([&make, index = next] { return make(index); }));
      ++next;
    }
    Part part = started.front().get();
    started.pop_front();
    // The futures left wait for their parts as they go.
    if (auto done = take(std::move(part)); !done) return done;
  }
  return {};
}

}  // namespace korvex_common::background
