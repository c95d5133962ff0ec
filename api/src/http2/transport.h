// The byte stream an HTTP/2 session runs over: the TLS stream of a connection on the TLS
// listener (or a plain TCP socket, which only the tests use), behind one small interface
// so that the session itself is written once.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include "common/task.h"
#include "http/connection_socket.h"

namespace stavora::http2 {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual common::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  // Writes some of `buffer` (at least one byte unless it fails) and says how much, so the
  // session sees a slow reader's progress as it happens, not only when a whole batch is out.
  virtual common::Task<std::pair<boost::system::error_code, std::size_t>> write_some(
      boost::asio::const_buffer buffer) = 0;
  // Ends the protocol layer above TCP politely (TLS: close_notify, and the peer's back when
  // it comes), then stops sending. The caller bounds it in time by closing the socket.
  virtual common::Task<void> shutdown() = 0;
  // The TCP socket underneath: closing or cancelling it ends every pending operation.
  virtual http::ConnectionSocket& socket() noexcept = 0;
};

template <class Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}

  common::Task<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(
        buffer, common::as_result);
    co_return std::pair{ec, n};
  }

  common::Task<std::pair<boost::system::error_code, std::size_t>> write_some(
      boost::asio::const_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_write_some(
        buffer, common::as_result);
    co_return std::pair{ec, n};
  }

  common::Task<void> shutdown() override {
    co_await http::shutdown_protocol(stream_);
    boost::system::error_code ignored;
    socket().shutdown(http::ConnectionSocket::shutdown_send, ignored);
  }

  http::ConnectionSocket& socket() noexcept override { return http::tcp_socket_of(stream_); }

 private:
  Stream stream_;
};

}  // namespace stavora::http2
