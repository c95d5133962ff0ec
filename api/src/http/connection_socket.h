// The socket of an accepted client connection. Its executor is the worker's event loop by
// concrete type rather than type-erased, which keeps the socket, and every operation
// pending on it, small: an idle keep-alive connection is little more than this socket.
//
// A front end runs over this socket itself (plain) or over a TLS stream on top of it; the
// two helpers below tell them apart once, so the front ends are written for either.
#pragma once

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/task.h"

namespace stavora::http {

using ConnectionSocket = common::TcpSocket;

// True when `Stream` is the TCP socket itself, with no protocol layer above it.
template <class Stream>
inline constexpr bool is_plain_stream = std::is_same_v<Stream, ConnectionSocket>;

// The TCP socket under `stream`: closing or cancelling it ends every pending operation.
template <class Stream>
ConnectionSocket& tcp_socket_of(Stream& stream) noexcept {
  if constexpr (is_plain_stream<Stream>) {
    return stream;
  } else {
    return stream.next_layer();
  }
}

// Ends the protocol layer above TCP politely: for TLS, sends close_notify and waits for
// the peer's own; for a plain socket, nothing. The caller bounds it in time by closing the
// socket.
template <class Stream>
common::Task<void> shutdown_protocol(Stream& stream) {
  if constexpr (!is_plain_stream<Stream>) {
    co_await stream.async_shutdown(common::as_result);
  }
}

}  // namespace stavora::http
