// One worker's upstream connections: the slots that bound how many are in use at once
// (granted in arrival order), the idle connections kept per upstream authority for
// reuse within their idle and lifetime limits, and the idle deadlines of body reads.
//
// Threads: used only on its worker's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/task.h"
#include "http/deadline_timers.h"
#include "http/limits.h"
#include "metrics/worker_counters.h"

namespace stavora::client {

using Clock = std::chrono::steady_clock;

// An open connection to one upstream authority, with its read buffer, counted in the
// worker's gauges when it has them.
struct UpstreamConnection {
  UpstreamConnection(common::TcpSocket s, std::string k,
                     metrics::UpstreamGauges* gauges = nullptr)
      : socket(std::move(s)), key(std::move(k)), created(Clock::now()), idle_since(created),
        use(gauges, key) {}

  common::TcpSocket socket;
  boost::beast::flat_buffer input;
  std::string output;  // the request head being written
  std::string key;
  Clock::time_point created;
  Clock::time_point idle_since;
  metrics::UpstreamUse use;
};

class ConnectionPool;

// The right to use one upstream connection; given back when destroyed.
class Slot {
 public:
  explicit Slot(ConnectionPool& pool) : pool_(&pool) {}
  Slot(Slot&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  ConnectionPool* pool_;
};

class ConnectionPool {
 public:
  // `deadlines`: the worker's, which outlive the pool; they serve the upstream side's
  // time-outs as they serve the connections'.
  // `body_idle_timeout`: how long a body read may wait for a byte (shorter only in tests).
  // `gauges`: where the worker counts its upstream connections; none when nothing watches.
  ConnectionPool(common::Executor executor, http::DeadlineTimers& deadlines,
                 Clock::duration body_idle_timeout = limits::upstream_body_idle_timeout,
                 std::shared_ptr<metrics::UpstreamGauges> gauges = nullptr);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A slot at once, when one is free and nobody waits for one.
  std::optional<Slot> try_acquire_slot() noexcept;
  // Waits for a free slot, in arrival order. Nothing when the wait was cancelled through
  // `cancel`.
  common::Task<std::optional<Slot>> acquire_slot(boost::asio::cancellation_slot cancel);

  // A usable idle connection to `key`, closing the ones found too old, too long idle, or
  // no longer usable (closed by the upstream, or with bytes nobody asked for). For a request
  // that `may_repeat` on a fresh connection, one idle only briefly is taken without a look.
  std::unique_ptr<UpstreamConnection> take_idle(const std::string& key, bool may_repeat);
  // A connection whose last exchange ended cleanly, for reuse.
  void give_back(std::unique_ptr<UpstreamConnection> connection);

  // (Re)arms the idle deadline of a body read that is about to wait.
  void arm_body_read_deadline(http::DeadlineEntry& read) {
    deadlines_.arm(read, body_idle_timeout_);
  }
  // The time-outs of the upstream side: body reads, and the client's request time-outs, on
  // the worker's one timer.
  http::DeadlineTimers& deadlines() noexcept { return deadlines_; }

  std::size_t in_use() const noexcept { return in_use_; }
  std::size_t idle_count() const noexcept;
  metrics::UpstreamGauges* gauges() const noexcept { return gauges_.get(); }

 private:
  friend class Slot;
  struct Waiter;

  void release_slot();
  void schedule_sweep();
  void sweep();

  common::Executor executor_;
  std::size_t in_use_ = 0;
  std::deque<Waiter*> waiters_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<UpstreamConnection>>> idle_;
  common::SteadyTimer sweep_timer_;
  bool sweep_scheduled_ = false;
  Clock::duration body_idle_timeout_;
  http::DeadlineTimers& deadlines_;
  std::shared_ptr<metrics::UpstreamGauges> gauges_;
};

}  // namespace stavora::client
