#include "http/deadline_queue.h"

namespace stavora::http {

DeadlineQueue::~DeadlineQueue() {
  // Entries outlive no queue: unlink what is left so their destructors find nothing.
  while (!entries_.empty()) entries_.front().DeadlineHook::unlink();
}

void DeadlineQueue::arm(DeadlineEntry& entry, const boost::asio::any_io_executor& executor,
                        std::optional<Clock::time_point> start) {
  entry.DeadlineHook::unlink();
  entry.at_ = start.value_or(Clock::now()) + length_;
  // Nearly always the latest deadline: walk back only past the rare later one.
  auto position = entries_.end();
  while (position != entries_.begin() && std::prev(position)->at_ > entry.at_) --position;
  entries_.insert(position, entry);
  if (!timer_) timer_.emplace(executor);
  if (!scheduled_) schedule(entries_.front().at_);
}

void DeadlineQueue::schedule(Clock::time_point at) {
  scheduled_ = true;
  timer_->expires_at(at);
  timer_->async_wait([this](boost::system::error_code ec) {
    scheduled_ = false;
    if (!ec) expire();
  });
}

void DeadlineQueue::expire() {
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.front().at_ <= now) {
    DeadlineEntry& entry = entries_.front();
    entry.DeadlineHook::unlink();
    entry.deadline_passed();
  }
  if (!entries_.empty() && !scheduled_) schedule(entries_.front().at_);
}

}  // namespace stavora::http
