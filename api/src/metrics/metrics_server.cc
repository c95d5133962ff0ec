#include "metrics/metrics_server.h"

#include <array>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/limits.h"

namespace stavora::metrics {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string empty_answer(std::string_view status_line, std::string_view extra_field = {}) {
  std::string out;
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  if (!extra_field.empty()) out.append(extra_field).append("\r\n");
  out.append("content-length: 0\r\nconnection: close\r\n\r\n");
  return out;
}

// A socket slot taken while a scrape connection is served.
struct ConnectionSlot {
  std::size_t& open;
  ~ConnectionSlot() { --open; }
};

}  // namespace

std::string scrape_answer(std::string_view head, bool complete, const MetricsRegistry& registry) {
  if (!complete) return empty_answer("431 Request Header Fields Too Large");
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return empty_answer("400 Bad Request");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (target.substr(0, target.find('?')) != "/metrics") return empty_answer("404 Not Found");
  if (method != "GET" && method != "HEAD") return empty_answer("405 Method Not Allowed", "allow: GET, HEAD");

  const std::string body = registry.render();
  std::string out = "HTTP/1.1 200 OK\r\ncontent-type: ";
  out.append(exposition_content_type).append("\r\ncontent-length: ").append(std::to_string(body.size()));
  out.append("\r\nconnection: close\r\n\r\n");
  if (method == "GET") out += body;
  return out;
}

std::expected<std::unique_ptr<MetricsServer>, common::StartupError> MetricsServer::start(
    common::UniqueFd socket, std::shared_ptr<const MetricsRegistry> registry) {
  std::unique_ptr<MetricsServer> server(new MetricsServer(std::move(registry)));
  const auto endpoint_protocol = [&]() -> tcp {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  }();
  boost::system::error_code ec;
  server->acceptor_.assign(endpoint_protocol, socket.fd(), ec);
  if (ec) return std::unexpected(common::StartupError::os(ec.value()));
  socket.release();
  asio::co_spawn(server->context_, server->accept_loop(), asio::detached);
  try {
    server->thread_ = std::thread([&context = server->context_] { context.run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(common::StartupError::os(e.code().value()));
  }
  return server;
}

MetricsServer::MetricsServer(std::shared_ptr<const MetricsRegistry> registry)
    : registry_(std::move(registry)), acceptor_(context_) {}

MetricsServer::~MetricsServer() {
  asio::post(context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    context_.stop();
  });
  if (thread_.joinable()) thread_.join();
}

awaitable<void> MetricsServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_result);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: try again a moment later instead of spinning.
      asio::steady_timer pause(context_, std::chrono::milliseconds(100));
      co_await pause.async_wait(as_result);
      continue;
    }
    if (open_connections_ >= limits::metrics_connections) continue;  // closed as it goes
    ++open_connections_;
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> MetricsServer::serve(tcp::socket socket) {
  ConnectionSlot slot{open_connections_};
  // The whole exchange, reading the head and writing the answer, within one time-out.
  asio::steady_timer deadline(context_, limits::metrics_connection_timeout);
  deadline.async_wait([&socket](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  std::array<char, limits::metrics_request_head_bytes> buffer;
  std::size_t filled = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos && filled < buffer.size()) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), as_result);
    if (ec) co_return;
    filled += n;
    head_end = std::string_view(buffer.data(), filled).find("\r\n\r\n");
  }
  const bool complete = head_end != std::string_view::npos;
  const std::string answer =
      scrape_answer(std::string_view(buffer.data(), complete ? head_end : filled), complete, *registry_);
  co_await asio::async_write(socket, asio::buffer(answer), as_result);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.cancel();
}

}  // namespace stavora::metrics
