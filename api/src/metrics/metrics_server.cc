/*
 * Answers metrics and health requests over HTTP/1 on a thread of its own. `start` hands the
 * listening socket to the acceptor, queues `accept_loop` and launches the thread; each accepted
 * connection then runs `serve`, which reads one request head, gets the reply from `scrape_answer`,
 * writes it and ends. All the coroutines run on that single thread, so the connection list needs
 * no lock. When the list is full, `make_room` drops a connection that is still sending its head.
 */
#include "metrics/metrics_server.h"

#include <array>
#include <optional>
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

// Makes each awaited operation return its error code as a value instead of throwing, so a broken
// connection is handled by an ordinary test.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string empty_answer(std::string_view status_line, std::string_view extra_field = {}) {
  std::string out;
  out.append("HTTP/1.1 ").append(status_line).append("\r\n");
  if (!extra_field.empty()) out.append(extra_field).append("\r\n");
  out.append("content-length: 0\r\nconnection: close\r\n\r\n");
  return out;
}

// An answer with a body; for HEAD, the head alone.
std::string full_answer(std::string_view status_line, std::string_view content_type,
                        std::string_view body, bool with_body) {
  std::string out = "HTTP/1.1 ";
  out.append(status_line).append("\r\ncontent-type: ").append(content_type);
  out.append("\r\ncontent-length: ").append(std::to_string(body.size()));
  out.append("\r\nconnection: close\r\n\r\n");
  if (with_body) out.append(body);
  return out;
}

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

}  // namespace

// A connection of the listener. Its deadline's handler holds it weakly, so a deadline that
// fires as the connection's coroutine ends finds nothing to close.
struct MetricsServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  // Closing the socket makes a pending read or write finish with an error. That resumes `serve`,
  // which then ends by itself.
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
    deadline.cancel();
  }

  tcp::socket socket;
  asio::steady_timer deadline;
  bool head_complete = false;
  // Its entry in the server's list while it holds a place there.
  std::optional<std::list<std::shared_ptr<Connection>>::iterator> place;
};

// The path is judged before the method, so a POST to an unknown path gets 404, while a POST to
// /metrics gets 405 with the allowed methods.
std::string scrape_answer(std::string_view head, bool complete, const MetricsRegistry& registry,
                          bool stopping) {
  if (!complete) return empty_answer("431 Request Header Fields Too Large");
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  // In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
  // from 4 on, and the path is that up to the question mark. Without a first space, `second` is
  // npos too and the answer is 400.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return empty_answer("400 Bad Request");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz") return empty_answer("404 Not Found");
  if (method != "GET" && method != "HEAD") return empty_answer("405 Method Not Allowed", "allow: GET, HEAD");

  const bool with_body = method == "GET";
  if (path == "/healthz") {
    return stopping ? full_answer("503 Service Unavailable", plain_text, "stopping\n", with_body)
                    : full_answer("200 OK", plain_text, "ok\n", with_body);
  }
  // Rendered for HEAD as well, so that its content-length is computed from a full body as for GET.
  return full_answer("200 OK", exposition_content_type, registry.render(), with_body);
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
  // The acceptor owns the descriptor from here on. Releasing it only after `assign` has succeeded
  // leaves `socket` to close it on failure, and without the release it would be closed twice.
  socket.release();
  // Spawned before the thread starts, so that `run` finds work waiting; with none it would return
  // at once and the thread would end.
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
  // Posted rather than done here, because the acceptor is in use on the server's thread. The join
  // below then waits until that thread has left `run`, before the members it uses are destroyed.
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
    // Closing the acceptor aborts the pending accept, and that ends the loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: try again a moment later instead of spinning.
      asio::steady_timer pause(context_, std::chrono::milliseconds(100));
      co_await pause.async_wait(as_result);
      continue;
    }
    if (connections_.size() >= limits::metrics_connections && !make_room()) continue;  // closed as it goes
    auto connection = std::make_shared<Connection>(std::move(socket));
    // The entry is stored before `serve` is spawned, so the connection can remove itself. List
    // iterators stay valid while other entries come and go.
    connection->place = connections_.insert(connections_.end(), connection);
    asio::co_spawn(context_, serve(std::move(connection)), asio::detached);
  }
}

// New connections are appended, so the walk goes from the oldest. Those whose head has been read
// are passed over, as their answer is under way; if that is true of all, the result is false and
// the newcomer is dropped.
bool MetricsServer::make_room() {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    Connection& oldest = **it;
    if (oldest.head_complete) continue;
    // Cleared before the entry is erased, so that the ending coroutine does not erase the same
    // iterator a second time. The coroutine's own pointer keeps the connection alive until then.
    oldest.place.reset();
    oldest.close();
    connections_.erase(it);
    return true;
  }
  return false;
}

awaitable<void> MetricsServer::serve(std::shared_ptr<Connection> connection) {
  // The connection's place, given up as it ends unless taken from it before.
  struct Place {
    std::list<std::shared_ptr<Connection>>& list;
    Connection& connection;
    // Runs on every way out of the coroutine, including the early return on a read error.
    ~Place() {
      if (connection.place) list.erase(*connection.place);
    }
  } place{connections_, *connection};
  tcp::socket& socket = connection->socket;
  // The whole exchange, reading the head and writing the answer, within one time-out.
  connection->deadline.expires_after(limits::metrics_connection_timeout);
  connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](boost::system::error_code ec) {
    // A cancelled wait arrives with an error and must not close anything.
    if (ec) return;
    if (auto live = weak.lock()) live->close();
  });

  std::array<char, limits::metrics_request_head_bytes> buffer;
  std::size_t filled = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos && filled < buffer.size()) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), as_result);
    // Covers the client hanging up as well as a close by the deadline or by `make_room`; no answer
    // is sent.
    if (ec) co_return;
    filled += n;
    // Searches from the beginning each time, because the blank line may be split between two
    // reads. If the buffer fills without one, the loop ends and the answer is 431.
    head_end = std::string_view(buffer.data(), filled).find("\r\n\r\n");
  }
  const bool complete = head_end != std::string_view::npos;
  // Set for an overlong head too: from here an answer is being sent, and `make_room` leaves the
  // connection alone.
  connection->head_complete = true;
  const std::string answer = scrape_answer(std::string_view(buffer.data(), complete ? head_end : filled),
                                           complete, *registry_, stopping_.load(std::memory_order_relaxed));
  // `answer` lives in the coroutine's frame, so its bytes stay valid until the write is finished.
  co_await asio::async_write(socket, asio::buffer(answer), as_result);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection->deadline.cancel();
}

}  // namespace stavora::metrics
