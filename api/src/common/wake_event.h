// A wake-up for one coroutine waiting on its worker's thread: the waiter sleeps on a timer
// that never expires by itself, and notify() wakes it by cancelling that wait. Nothing is
// allocated beyond the timer, and a wait costs what a wait on the timer costs.
//
// A notify() while nobody waits is not remembered, so a waiter checks its condition before
// it waits and again after it wakes. One waiter at a time.
#pragma once

#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "common/task.h"

namespace stavora::common {

class WakeEvent {
 public:
  using Clock = std::chrono::steady_clock;
  // What a wait yields: why the timer's wait ended, which tells nothing a waiter needs.
  using Woken = common::Task<std::tuple<boost::system::error_code>>;

  explicit WakeEvent(const common::Executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  // Sleeps until notify(), or until the waiting coroutine is cancelled.
  Woken wait() { return wait_until(Clock::time_point::max()); }

  // Sleeps until notify() or `deadline`, whichever comes first.
  Woken wait_until(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    return timer_.async_wait(common::as_result);
  }

  // Sleeps until notify() or a cancellation through `cancel`.
  Woken wait(boost::asio::cancellation_slot cancel) {
    timer_.expires_at(Clock::time_point::max());
    return timer_.async_wait(
        boost::asio::bind_cancellation_slot(cancel, common::as_result));
  }

  void notify() { timer_.cancel(); }

 private:
  common::SteadyTimer timer_;
};

}  // namespace stavora::common
