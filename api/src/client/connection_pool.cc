#include "client/connection_pool.h"

#include <algorithm>

#include <sys/socket.h>

#include "common/task.h"
#include "common/wake_event.h"

namespace stavora::client {

namespace asio = boost::asio;

// A request waiting for a slot. It leaves the queue however its wait ends, so the queue
// never holds a waiter that is gone.
struct ConnectionPool::Waiter {
  explicit Waiter(ConnectionPool& p) : pool(p), wake(p.executor_) {
    pool.waiters_.push_back(this);
  }
  ~Waiter() {
    if (!granted) std::erase(pool.waiters_, this);
  }
  ConnectionPool& pool;
  common::WakeEvent wake;
  bool granted = false;
};

namespace {

bool expired(const UpstreamConnection& c, Clock::time_point now) {
  return now - c.idle_since > limits::upstream_connection_max_idle ||
         now - c.created > limits::upstream_connection_max_lifetime;
}

// An idle connection is usable when nothing is waiting to be read on it: no end of stream,
// no error, no bytes the upstream sent unasked.
bool still_usable(UpstreamConnection& c) {
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

Slot::~Slot() {
  if (pool_ != nullptr) pool_->release_slot();
}

ConnectionPool::ConnectionPool(common::Executor executor, http::DeadlineTimers& deadlines,
                               Clock::duration body_idle_timeout,
                               std::shared_ptr<metrics::UpstreamGauges> gauges)
    : executor_(std::move(executor)),
      sweep_timer_(executor_),
      body_idle_timeout_(body_idle_timeout),
      deadlines_(deadlines),
      gauges_(std::move(gauges)) {}

std::optional<Slot> ConnectionPool::try_acquire_slot() noexcept {
  if (in_use_ >= limits::upstream_connections_per_worker || !waiters_.empty()) return std::nullopt;
  ++in_use_;
  return Slot(*this);
}

common::Task<std::optional<Slot>> ConnectionPool::acquire_slot(asio::cancellation_slot cancel) {
  if (auto slot = try_acquire_slot()) co_return slot;
  Waiter waiter(*this);
  co_await waiter.wake.wait(cancel);
  if (waiter.granted) co_return Slot(*this);
  co_return std::nullopt;
}

void ConnectionPool::release_slot() {
  // A freed slot passes straight to the longest waiter.
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.notify();
    return;
  }
  --in_use_;
}

std::unique_ptr<UpstreamConnection> ConnectionPool::take_idle(const std::string& key,
                                                              bool may_repeat) {
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& list = found->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    std::unique_ptr<UpstreamConnection> c = std::move(list.back());
    list.pop_back();
    if (expired(*c, now)) continue;
    // The look costs a system call per request; a request that may be repeated skips it
    // for a connection that was in use a moment ago.
    if ((may_repeat && now - c->idle_since < limits::upstream_reuse_unchecked_idle) ||
        still_usable(*c)) {
      c->use.busy();
      return c;
    }
  }
  return nullptr;
}

void ConnectionPool::give_back(std::unique_ptr<UpstreamConnection> connection) {
  connection->idle_since = Clock::now();
  connection->use.idle();
  idle_[connection->key].push_back(std::move(connection));
  schedule_sweep();
}

std::size_t ConnectionPool::idle_count() const noexcept {
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

void ConnectionPool::schedule_sweep() {
  if (sweep_scheduled_) return;
  sweep_scheduled_ = true;
  sweep_timer_.expires_after(limits::upstream_connection_max_idle);
  sweep_timer_.async_wait([this](boost::system::error_code ec) {
    sweep_scheduled_ = false;
    if (!ec) sweep();
  });
}

void ConnectionPool::sweep() {
  // Closes idle connections past their limits, so that they do not hold descriptors.
  const auto now = Clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [now](const auto& c) { return expired(*c, now); });
    it = it->second.empty() ? idle_.erase(it) : std::next(it);
  }
  if (!idle_.empty()) schedule_sweep();
}

}  // namespace stavora::client
