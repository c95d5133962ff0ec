#include "http/deadline_timers.h"

namespace stavora::http {

DeadlineTimers::~DeadlineTimers() {
  // Entries may outlive the timers: unlink what is left so their destructors find nothing.
  for (Lane& lane : lanes_) {
    while (!lane.entries.empty()) lane.entries.front().disarm();
  }
  while (!tree_.empty()) tree_.begin()->disarm();
}

DeadlineTimers::LaneList& DeadlineTimers::lane(Clock::duration length) {
  for (Lane& lane : lanes_) {
    if (lane.length == length) return lane.entries;
  }
  return lanes_.emplace_back(length).entries;
}

void DeadlineTimers::arm(DeadlineEntry& entry, Clock::duration length,
                         std::optional<Clock::time_point> start) {
  entry.disarm();
  entry.at_ = start.value_or(Clock::now()) + length;
  LaneList& entries = lane(length);
  // Nearly always the latest deadline of its lane: walk back only past the rare later one
  // (a deadline counted from an earlier start).
  auto position = entries.end();
  while (position != entries.begin() && std::prev(position)->at_ > entry.at_) --position;
  entries.insert(position, entry);
  wake_by(entry.at_);
}

void DeadlineTimers::arm_at(DeadlineEntry& entry, Clock::time_point at) {
  entry.disarm();
  entry.at_ = at;
  tree_.insert(entry);
  wake_by(at);
}

void DeadlineTimers::wake_by(Clock::time_point at) {
  // While deadlines are being handed out, the next wake-up is chosen once they are done.
  if (expiring_ || at >= scheduled_at_) return;
  scheduled_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this, wait = ++wait_](boost::system::error_code ec) {
    if (ec || wait != wait_) return;
    scheduled_at_ = Clock::time_point::max();
    expire();
  });
}

void DeadlineTimers::expire() {
  expiring_ = true;
  const auto now = Clock::now();
  // Due entries go out in deadline order over all lanes and the tree, also when the timer
  // wakes late. An owner may arm, disarm or destroy any entry, or make a new lane, from its
  // `deadline_passed`: each round looks again.
  while (DeadlineEntry* entry = earliest_entry()) {
    if (entry->at_ > now) break;
    entry->disarm();
    entry->deadline_passed();
  }
  expiring_ = false;
  if (DeadlineEntry* next = earliest_entry()) wake_by(next->at_);
}

DeadlineEntry* DeadlineTimers::earliest_entry() noexcept {
  DeadlineEntry* first = tree_.empty() ? nullptr : &*tree_.begin();
  for (Lane& lane : lanes_) {
    if (lane.entries.empty()) continue;
    DeadlineEntry& front = lane.entries.front();
    if (first == nullptr || front.at_ < first->at_) first = &front;
  }
  return first;
}

}  // namespace stavora::http
