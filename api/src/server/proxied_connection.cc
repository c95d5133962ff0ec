#include "server/proxied_connection.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/task.h"
#include "http/connection_registry.h"
#include "http/limits.h"
#include "server/proxy_header.h"

namespace stavora::server {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

tcp::endpoint endpoint_of(const ProxiedAddress& address) {
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
    return {asio::ip::address_v6(bytes), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
  return {asio::ip::address_v4(bytes), address.port};
}

// A connection from its arrival at the worker to the end of its PROXY header. The header is
// looked at without being taken from the socket, and only its own bytes are taken, so what
// follows it is left, untouched, to the front end.
class ProxyHeaderRead final : public http::ManagedConnection,
                              private http::DeadlineEntry,
                              public std::enable_shared_from_this<ProxyHeaderRead> {
 public:
  // `front_end` belongs to the worker's connection starter, which outlives its connections.
  ProxyHeaderRead(WorkerResources& worker, http::ConnectionTicket ticket,
                  http::ConnectionSocket socket, Clock::time_point accepted_at,
                  const tcp::endpoint& peer, const ConnectionStarter& front_end)
      : http::ManagedConnection(std::move(ticket)),
        worker_(worker),
        socket_(std::move(socket)),
        accepted_at_(accepted_at),
        peer_(peer),
        front_end_(front_end) {}

  static void start(std::shared_ptr<ProxyHeaderRead> self) {
    self->worker_.deadlines.arm(*self, limits::proxy_header_timeout, self->accepted_at_);
    auto& context = self->worker_.context;
    asio::co_spawn(context, read(std::move(self)), [](std::exception_ptr) {});
  }

  void close_now() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    disarm();
  }

  // The header is read to its end all the same: the front end it hands over to sees the
  // drain and answers accordingly.
  void begin_drain() override {}

 private:
  void deadline_passed() override { close_now(); }

  static common::Task<void> read(std::shared_ptr<ProxyHeaderRead> self) {
    const std::optional<ProxyHeader> header = co_await self->read_header();
    if (!header || self->closed_) {
      self->close_now();
      co_return;
    }
    self->hand_over(header->client ? endpoint_of(*header->client) : self->peer_);
  }

  common::Task<std::optional<ProxyHeader>> read_header() {
    const int fd = socket_.native_handle();
    std::size_t have = 0;
    for (;;) {
      auto [ec] = co_await socket_.async_wait(http::ConnectionSocket::wait_read,
                                              common::as_result);
      if (ec || closed_) co_return std::nullopt;
      const ssize_t seen =
          ::recv(fd, buffer_.data() + have, buffer_.size() - have, MSG_PEEK | MSG_DONTWAIT);
      if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (seen <= 0) co_return std::nullopt;
      const auto n = static_cast<std::size_t>(seen);
      const ProxyHeader header = parse_proxy_header({buffer_.data(), have + n});
      if (header.status == ProxyHeader::Status::invalid) co_return std::nullopt;
      // Every byte of an unfinished header belongs to it; of a finished one, only its own.
      const std::size_t take =
          header.status == ProxyHeader::Status::complete ? header.length - have : n;
      if (::recv(fd, buffer_.data() + have, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) {
        co_return std::nullopt;
      }
      have += take;
      if (header.status == ProxyHeader::Status::complete) co_return header;
      if (have == buffer_.size()) co_return std::nullopt;
    }
  }

  void hand_over(const tcp::endpoint& client) {
    disarm();
    closed_ = true;
    front_end_(worker_, pass_ticket(), std::move(socket_), accepted_at_, client);
  }

  WorkerResources worker_;
  http::ConnectionSocket socket_;
  Clock::time_point accepted_at_;
  tcp::endpoint peer_;
  const ConnectionStarter& front_end_;
  bool closed_ = false;
  std::array<std::uint8_t, limits::proxy_header_max_bytes> buffer_{};
};

}  // namespace

ConnectionStarter proxied_connection_starter(ConnectionStarter front_end) {
  return [front_end = std::move(front_end)](WorkerResources& worker, http::ConnectionTicket ticket,
                                            http::ConnectionSocket socket,
                                            Clock::time_point accepted_at,
                                            const tcp::endpoint& peer) {
    std::shared_ptr<ProxyHeaderRead> connection;
    try {
      connection = std::make_shared<ProxyHeaderRead>(worker, std::move(ticket), std::move(socket),
                                                     accepted_at, peer, front_end);
    } catch (const std::exception&) {
      return;  // out of memory: the connection is dropped, its ticket gives its place back
    }
    ProxyHeaderRead::start(std::move(connection));
  };
}

}  // namespace stavora::server
