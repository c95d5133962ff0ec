// The socket of an accepted client connection. Its executor is the worker's event loop by
// concrete type rather than type-erased, which keeps the socket, and every operation
// pending on it, small: an idle keep-alive connection is little more than this socket.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace stavora::http {

using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace stavora::http
