// A write that never waits: what a TCP socket takes of a buffer sequence at once, in one
// system call. A writer tries it first and waits (an asynchronous write) only for what is
// left: most writes of a request's size go out whole, and then cost no wait, no completion
// handler and no coroutine of their own.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace stavora::common {

// Sends what `socket` takes of `buffers` now (up to its first 8 pieces) and returns the
// bytes sent. When it takes none now, `ec` is `would_block`; any other error is the
// connection's.
template <class Socket, class Buffers>
std::size_t send_now(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  std::array<iovec, 8> pieces;
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
    const boost::asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
  }
  ec = {};
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent =
      ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  // An interrupted call took nothing: the writer waits as it would for a full buffer.
  const int error = errno == EINTR ? EWOULDBLOCK : errno;
  ec.assign(error, boost::system::system_category());
  return 0;
}

}  // namespace stavora::common
