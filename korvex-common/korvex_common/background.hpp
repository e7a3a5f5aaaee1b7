// Work that runs on a thread of its own while the caller goes on, for the steps of a run that
// neither read nor change what the other does (asking git while results are read, writing one page
// while the other is built). The thread holds the interrupt signals back for its whole life, so
// that they reach the main thread, which starts children and records their groups under its own
// signal block. The future's result is the work's; its destructor waits for the work to end.
#pragma once

#include <future>
#include <type_traits>
#include <utility>

#include "korvex_common/interrupt.hpp"

namespace korvex_common::background {

template <class Work>
std::future<std::invoke_result_t<Work>> start(Work work) {
  return std::async(std::launch::async, [work = std::move(work)]() mutable {
    const interrupt::SignalBlock interrupts_to_the_main_thread;
    return work();
  });
}

}  // namespace korvex_common::background
