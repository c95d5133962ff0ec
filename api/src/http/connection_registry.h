// The open connections of one worker, so that a stop can reach them, and the count of them
// that the accept thread reads to decide where the next connection goes.
//
// A connection counts from the moment the accept thread hands it to the worker: the
// registry then issues it a ticket, which travels with the connection (through its TLS
// handshake, if any) into the object that finally serves it, and gives the place back when
// it is destroyed. So connections still on their way to the worker count against its limit,
// and the count is right whichever way a connection ends.
//
// A graceful stop drains the connections: each finishes what it is serving and closes,
// idle ones at once, and the worker hears when the last of them has gone.
//
// Threads: everything here runs on the owning worker's thread, except `issue()` and
// `count()`, which the accept thread calls; the counter is an atomic for that reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/intrusive/list.hpp>

#include "http/request_observer.h"

namespace stavora::http {

class ConnectionRegistry;

// One connection's place in its worker's count. Move-only; the place is given back when a
// ticket that still holds it is destroyed.
class ConnectionTicket {
 public:
  ConnectionTicket(ConnectionTicket&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)) {}
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ~ConnectionTicket();

  ConnectionRegistry& registry() const noexcept { return *registry_; }

 private:
  friend class ConnectionRegistry;
  explicit ConnectionTicket(ConnectionRegistry& registry) noexcept : registry_(&registry) {}

  ConnectionRegistry* registry_;
};

// A connection the worker can close at once (forced stop, or the end of a graceful one) or
// drain (a graceful stop). It holds its ticket until it passes it on to the connection that
// serves it next.
class ManagedConnection
    : public boost::intrusive::list_base_hook<
          boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit ManagedConnection(ConnectionTicket ticket);
  ManagedConnection(const ManagedConnection&) = delete;
  ManagedConnection& operator=(const ManagedConnection&) = delete;

  virtual void close_now() = 0;
  // The worker stops gracefully: a connection between requests closes now; one serving a
  // request finishes it, tells the client that the connection ends, and closes. Connections
  // that come to serve later see `registry().draining()` and do the same.
  virtual void begin_drain() = 0;

 protected:
  ~ManagedConnection();
  ConnectionRegistry& registry() const noexcept { return registry_; }
  ConnectionTicket pass_ticket() noexcept { return std::move(ticket_); }

 private:
  ConnectionTicket ticket_;
  ConnectionRegistry& registry_;
};

class ConnectionRegistry {
 public:
  // Any thread (the accept thread, as it hands a connection to this worker): one more
  // connection counts against this worker while the ticket lives.
  ConnectionTicket issue() noexcept {
    count_.fetch_add(1, std::memory_order_relaxed);
    return ConnectionTicket(*this);
  }
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

  bool empty() const noexcept { return open_.empty(); }
  // Who watches this worker's requests and connections; null when nobody does. Set before
  // the first connection arrives.
  RequestObserver* observer() const noexcept { return observer_; }
  void set_observer(RequestObserver* observer) noexcept { observer_ = observer; }
  void close_all();
  // Drains every open connection, and every one that comes to serve from now on;
  // `on_empty` runs (inside the end of a connection) when the last open one ends.
  void drain_all(std::function<void()> on_empty);
  bool draining() const noexcept { return draining_; }

 private:
  friend class ConnectionTicket;
  friend class ManagedConnection;
  void added(ManagedConnection& c) { open_.push_back(c); }
  void removed(ManagedConnection& c);
  void given_back() noexcept { count_.fetch_sub(1, std::memory_order_relaxed); }

  using List = boost::intrusive::list<ManagedConnection, boost::intrusive::constant_time_size<false>>;
  List open_;
  std::atomic<std::size_t> count_{0};
  RequestObserver* observer_ = nullptr;
  bool draining_ = false;
  std::function<void()> on_drained_;
};

inline ConnectionTicket::~ConnectionTicket() {
  if (registry_ != nullptr) registry_->given_back();
}

}  // namespace stavora::http
