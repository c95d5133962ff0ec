// The metrics listener: its own thread and event loop, apart from the workers, answering
// `GET /metrics` (and HEAD) with the exposition and `GET /healthz` with whether the proxy
// is serving or stopping, 404 for any other path, 405 for any other method; one request per
// connection, then the connection closes. Bounded in head size, time and concurrent
// connections, so that a scraper, slow or hostile, costs the proxy at most a few buffers;
// a connection that has not sent its head gives its place to a new one when all are taken,
// so silent connections cannot keep a scrape out.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/startup_error.h"
#include "common/unique_fd.h"
#include "metrics/metrics_registry.h"

namespace stavora::metrics {

// The answer to one request head (request line and fields, without the blank line), with
// `connection: close`; `complete` false when the head did not fit its limit. `stopping`:
// a graceful stop has begun, which the health check reports.
std::string scrape_answer(std::string_view head, bool complete, const MetricsRegistry& registry,
                          bool stopping = false);

class MetricsServer {
 public:
  // Adopts the bound socket and starts serving on a thread of its own.
  static std::expected<std::unique_ptr<MetricsServer>, common::StartupError> start(
      common::UniqueFd socket, std::shared_ptr<const MetricsRegistry> registry);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // Closes the listener and every scrape connection, and joins the thread.
  ~MetricsServer();

  // Any thread: a graceful stop has begun; the health check answers 503 from now on.
  void begin_drain() noexcept { stopping_.store(true, std::memory_order_relaxed); }

 private:
  struct Connection;

  explicit MetricsServer(std::shared_ptr<const MetricsRegistry> registry);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  // With every place taken: closes the oldest connection still without a complete head and
  // gives its place up. False when all are past their heads.
  bool make_room();

  std::shared_ptr<const MetricsRegistry> registry_;
  std::atomic<bool> stopping_{false};
  // The connections served, oldest first; on the server's thread only.
  std::list<std::shared_ptr<Connection>> connections_;
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace stavora::metrics
