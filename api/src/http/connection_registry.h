// The open connections of one worker, so that a stop can reach them, and the count of them
// that the accept thread reads to decide where the next connection goes.
//
// Threads: everything here runs on the owning worker's thread, except `count()`, which the
// accept thread reads; the counter is an atomic for that reason. The accept thread also
// raises the count when it hands a connection over (`reserve`), so that connections still
// on their way to the worker count against its limit.
#pragma once

#include <atomic>
#include <cstddef>

#include <boost/intrusive/list.hpp>

#include "http/deadline_queue.h"
#include "http/limits.h"

namespace stavora::http {

class ConnectionRegistry;

// A connection the worker can close at once (forced stop, or the end of a graceful one).
class ManagedConnection
    : public boost::intrusive::list_base_hook<
          boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit ManagedConnection(ConnectionRegistry& registry);
  ManagedConnection(const ManagedConnection&) = delete;
  ManagedConnection& operator=(const ManagedConnection&) = delete;

  virtual void close_now() = 0;

 protected:
  ~ManagedConnection();
  ConnectionRegistry& registry() noexcept { return registry_; }

 private:
  ConnectionRegistry& registry_;
};

class ConnectionRegistry {
 public:
  // Accept thread: one more connection is on its way to this worker.
  void reserve() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Worker thread: a reserved connection will not be served after all.
  void release() noexcept { count_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

  bool empty() const noexcept { return open_.empty(); }
  void close_all();
  // The connections' time-outs: the request and keep-alive time-outs (of equal length),
  // and the disconnect time-out.
  DeadlineQueue& request_deadlines() noexcept { return request_deadlines_; }
  DeadlineQueue& disconnect_deadlines() noexcept { return disconnect_deadlines_; }
  // The time a response write may go without progress.
  DeadlineQueue& write_deadlines() noexcept { return write_deadlines_; }

 private:
  friend class ManagedConnection;
  void added(ManagedConnection& c) { open_.push_back(c); }
  void removed();

  using List = boost::intrusive::list<ManagedConnection, boost::intrusive::constant_time_size<false>>;
  List open_;
  std::atomic<std::size_t> count_{0};
  DeadlineQueue request_deadlines_{limits::client_request_timeout};
  DeadlineQueue disconnect_deadlines_{limits::client_disconnect_timeout};
  DeadlineQueue write_deadlines_{limits::client_write_stall_timeout};
};

}  // namespace stavora::http
