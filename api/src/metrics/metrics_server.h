// The metrics listener: its own thread and event loop, apart from the workers, answering
// `GET /metrics` (and HEAD) with the exposition, 404 for any other path, 405 for any other
// method; one request per connection, then the connection closes. Bounded in head size,
// time and concurrent connections, so that a scraper, slow or hostile, costs the proxy
// at most a few buffers.
#pragma once

#include <cstddef>
#include <expected>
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
// `connection: close`; `complete` false when the head did not fit its limit.
std::string scrape_answer(std::string_view head, bool complete, const MetricsRegistry& registry);

class MetricsServer {
 public:
  // Adopts the bound socket and starts serving on a thread of its own.
  static std::expected<std::unique_ptr<MetricsServer>, common::StartupError> start(
      common::UniqueFd socket, std::shared_ptr<const MetricsRegistry> registry);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // Closes the listener and every scrape connection, and joins the thread.
  ~MetricsServer();

 private:
  explicit MetricsServer(std::shared_ptr<const MetricsRegistry> registry);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  std::shared_ptr<const MetricsRegistry> registry_;
  std::size_t open_connections_ = 0;  // on the server's thread; outlives the loop's work
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace stavora::metrics
