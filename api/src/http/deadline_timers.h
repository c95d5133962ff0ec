// The deadlines of one worker: every time-out of its connections and requests, served by a
// single timer, which stands at the earliest deadline of all.
//
// Most deadlines are a fixed length from now: those of one length are kept in a lane of
// their own, in arrival order, which is also deadline order, so arming one is a few pointer
// moves at the lane's tail; a lane is made the first time its length is used. A deadline at
// any other time point goes into one ordered tree (O(log n)). The timer is set again only
// when a new deadline comes before the time it stands at; disarming leaves it alone, so it
// may wake early and then finds nothing due. Arming, re-arming and disarming cost no timer
// operation in the usual case.
//
// Threads: used only on the owning worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "common/task.h"

namespace stavora::http {

using Clock = std::chrono::steady_clock;

struct DeadlineLaneTag;
struct DeadlineTreeTag;
using DeadlineLaneHook =
    boost::intrusive::list_base_hook<boost::intrusive::tag<DeadlineLaneTag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
using DeadlineTreeHook =
    boost::intrusive::set_base_hook<boost::intrusive::tag<DeadlineTreeTag>,
                                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>,
                                    boost::intrusive::optimize_size<true>>;

// Something with a deadline: a connection waiting for a head, idling or closing, a
// handshake, a session's next look at its clocks. An entry is armed in at most one place at
// a time, and leaves it when it is destroyed.
class DeadlineEntry : public DeadlineLaneHook, public DeadlineTreeHook {
 public:
  bool deadline_armed() const noexcept {
    return DeadlineLaneHook::is_linked() || DeadlineTreeHook::is_linked();
  }
  Clock::time_point deadline() const noexcept { return at_; }
  void disarm() noexcept {
    DeadlineLaneHook::unlink();
    DeadlineTreeHook::unlink();
  }
  // Runs on the worker's thread once the deadline has passed; the entry is disarmed by then
  // and may be armed again.
  virtual void deadline_passed() = 0;

 protected:
  DeadlineEntry() = default;
  DeadlineEntry(const DeadlineEntry&) = delete;
  DeadlineEntry& operator=(const DeadlineEntry&) = delete;
  ~DeadlineEntry() = default;

 private:
  friend class DeadlineTimers;
  Clock::time_point at_{};
};

// An entry that calls a function when its deadline passes, for owners with more than one
// deadline or no wish to be an entry themselves.
class DeadlineAction final : public DeadlineEntry {
 public:
  explicit DeadlineAction(std::function<void()> on_passed) : on_passed_(std::move(on_passed)) {}
  void deadline_passed() override { on_passed_(); }

 private:
  std::function<void()> on_passed_;
};

class DeadlineTimers {
 public:
  explicit DeadlineTimers(const common::Executor& executor) : timer_(executor) {}
  DeadlineTimers(const DeadlineTimers&) = delete;
  DeadlineTimers& operator=(const DeadlineTimers&) = delete;
  ~DeadlineTimers();

  // (Re)arms `entry` to pass `length` from now, or from `start` when given.
  void arm(DeadlineEntry& entry, Clock::duration length,
           std::optional<Clock::time_point> start = std::nullopt);
  // (Re)arms `entry` to pass at `at`.
  void arm_at(DeadlineEntry& entry, Clock::time_point at);

  // When the timer stands to wake next; none when nothing is armed and it is idle.
  std::optional<Clock::time_point> scheduled() const noexcept {
    if (scheduled_at_ == Clock::time_point::max()) return std::nullopt;
    return scheduled_at_;
  }

 private:
  using LaneList =
      boost::intrusive::list<DeadlineEntry, boost::intrusive::base_hook<DeadlineLaneHook>,
                             boost::intrusive::constant_time_size<false>>;
  struct ByDeadline {
    bool operator()(const DeadlineEntry& a, const DeadlineEntry& b) const noexcept {
      return a.at_ < b.at_;
    }
  };
  using Tree =
      boost::intrusive::multiset<DeadlineEntry, boost::intrusive::base_hook<DeadlineTreeHook>,
                                 boost::intrusive::constant_time_size<false>,
                                 boost::intrusive::compare<ByDeadline>>;
  struct Lane {
    explicit Lane(Clock::duration l) : length(l) {}
    Clock::duration length;
    LaneList entries;
  };

  LaneList& lane(Clock::duration length);
  // Makes the timer wake by `at`.
  void wake_by(Clock::time_point at);
  void expire();
  // The entry whose deadline comes first, if any.
  DeadlineEntry* earliest_entry() noexcept;

  // A handful of lengths: a worker's time-outs. A deque keeps each lane where it is.
  std::deque<Lane> lanes_;
  Tree tree_;
  common::SteadyTimer timer_;
  Clock::time_point scheduled_at_ = Clock::time_point::max();
  // Tells the wait in force from waits the timer has since been moved away from.
  std::uint64_t wait_ = 0;
  bool expiring_ = false;
};

}  // namespace stavora::http
