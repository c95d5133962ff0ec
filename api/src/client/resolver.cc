/*
 * Turns a host and port into TCP endpoints. `resolve` posts the blocking `lookup` to the pool; the
 * pool thread posts the result back to the worker's executor, which stores it in a PendingLookup
 * and wakes the waiter. That object is held by shared_ptr, so a late result still has somewhere to
 * go after a cancelled `resolve` has returned.
 */
#include "client/resolver.h"

#include <cstring>
#include <memory>

#include <netdb.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task.h"
#include "common/wake_event.h"

namespace stavora::client {

namespace asio = boost::asio;

namespace {

ResolveResult lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is a number in text form, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  ResolveResult result;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM leaves the cause in errno; other codes have their own text.
    if (rc == EAI_SYSTEM) {
      char buffer[256];
      result.error = ::strerror_r(errno, buffer, sizeof buffer);
    } else {
      result.error = ::gai_strerror(rc);
    }
    return result;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    // Copies the raw IPv4 or IPv6 address; the endpoint has room for either.
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    result.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return result;
}

// One lookup in flight. The waiting coroutine sleeps on `wake` until the result is in or
// its wait is cancelled. Only the worker's thread touches it: the pool thread hands its
// only reference straight back to the worker.
struct PendingLookup {
  explicit PendingLookup(const common::Executor& worker) : wake(worker) {}
  common::WakeEvent wake;
  ResolveResult result;
  bool done = false;
};

}  // namespace

common::Task<ResolveResult> resolve(asio::thread_pool& pool, std::string host,
                                       std::uint16_t port, asio::cancellation_slot cancel) {
  auto worker = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>(worker);
  asio::post(pool, [pending, worker, host = std::move(host), port]() mutable {
    ResolveResult result = lookup(host, port);
    asio::post(worker, [pending = std::move(pending), result = std::move(result)]() mutable {
      pending->result = std::move(result);
      pending->done = true;
      pending->wake.notify();
    });
  });
  co_await pending->wake.wait(cancel);
  // `done` decides, so a result already stored is used even if the wait was also cancelled.
  if (!pending->done) {
    ResolveResult cancelled;
    cancelled.cancelled = true;
    co_return cancelled;
  }
  co_return std::move(pending->result);
}

}  // namespace stavora::client
