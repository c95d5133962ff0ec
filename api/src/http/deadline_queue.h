// The time-outs of one worker's connections. Every time-out of the same length is kept in
// one queue, in deadline order, which arming at the tail preserves; a single timer per
// queue serves all of them. Arming, re-arming and disarming are a few pointer moves, with
// no timer operation per request.
//
// Threads: used only on the owning worker's thread.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

namespace stavora::http {

using Clock = std::chrono::steady_clock;

struct DeadlineTag;
using DeadlineHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<DeadlineTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// Something with a deadline: a connection waiting for a head, idling, or closing.
class DeadlineEntry : public DeadlineHook {
 public:
  bool deadline_armed() const noexcept { return DeadlineHook::is_linked(); }
  virtual void deadline_passed() = 0;
  Clock::time_point deadline() const noexcept { return at_; }

 protected:
  ~DeadlineEntry() = default;

 private:
  friend class DeadlineQueue;
  Clock::time_point at_{};
};

class DeadlineQueue {
 public:
  explicit DeadlineQueue(Clock::duration length) : length_(length) {}
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;
  ~DeadlineQueue();

  // (Re)arms `entry` to pass `length` from now, or from `start` when given.
  void arm(DeadlineEntry& entry, const boost::asio::any_io_executor& executor,
           std::optional<Clock::time_point> start = std::nullopt);
  static void disarm(DeadlineEntry& entry) noexcept { entry.DeadlineHook::unlink(); }

 private:
  void schedule(Clock::time_point at);
  void expire();

  using List = boost::intrusive::list<DeadlineEntry, boost::intrusive::base_hook<DeadlineHook>,
                                      boost::intrusive::constant_time_size<false>>;
  Clock::duration length_;
  List entries_;
  std::optional<boost::asio::steady_timer> timer_;
  bool scheduled_ = false;
};

}  // namespace stavora::http
