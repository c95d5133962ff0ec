// Whether a client takes what is waiting for it at no less than the minimum rate. Only time
// in which something waits for the client counts (not time spent waiting for the upstream),
// and it counts across waits: a window is passed once the client has taken its minimum of
// bytes in it, and a window of waiting with less taken is a stall. So a byte now and then
// (a 1-byte WINDOW_UPDATE, a 4 KiB read every 20 s) does not keep a transfer alive, while a
// slow but steady client at the minimum rate is never cut off. Both front ends use it: the
// HTTP/1.x response writer, and the HTTP/2 connection writer and each stream's data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/limits.h"

namespace stavora::http {

class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // What must be taken within each window of waiting.
  static constexpr std::uint64_t window_bytes =
      limits::client_min_read_bytes_per_second *
      std::chrono::duration_cast<std::chrono::seconds>(limits::client_read_rate_window).count();

  bool waiting() const noexcept { return waiting_; }

  // Something now waits for the client.
  void start(Clock::time_point now) noexcept {
    if (waiting_) return;
    waiting_ = true;
    since_ = now;
  }
  // The client took `bytes`.
  void moved(std::uint64_t bytes, Clock::time_point now) noexcept {
    moved_ += bytes;
    if (moved_ >= window_bytes) {
      // The window is passed: the next one starts now.
      moved_ = 0;
      waited_ = Clock::duration::zero();
      since_ = now;
    }
  }
  // Nothing waits for the client any more.
  void stop(Clock::time_point now) noexcept {
    if (!waiting_) return;
    waiting_ = false;
    waited_ += now - since_;
  }
  // A whole window of waiting has passed with less than its bytes taken.
  bool stalled(Clock::time_point now) const noexcept {
    return waited_at(now) >= limits::client_read_rate_window;
  }
  // When the current wait becomes a stall unless the client takes its bytes first.
  Clock::time_point stall_at() const noexcept {
    if (!waiting_) return Clock::time_point::max();
    return since_ + (limits::client_read_rate_window - waited_);
  }

 private:
  Clock::duration waited_at(Clock::time_point now) const noexcept {
    return waiting_ ? waited_ + (now - since_) : waited_;
  }

  bool waiting_ = false;
  Clock::time_point since_{};
  Clock::duration waited_ = Clock::duration::zero();  // earlier waits of this window
  std::uint64_t moved_ = 0;                           // bytes taken in this window
};

}  // namespace stavora::http
