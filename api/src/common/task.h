// The types of every coroutine and I/O object on a worker's event loop. They name the
// loop's executor by its concrete type rather than the type-erased `any_io_executor`: a
// completion then resumes its coroutine with a direct call instead of an indirect dispatch,
// and each pending operation and socket is smaller.
#pragma once

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stavora::common {

using Executor = boost::asio::io_context::executor_type;

// A coroutine that runs on a worker's loop.
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token that makes an operation awaitable in a Task ...
inline constexpr boost::asio::use_awaitable_t<Executor> use_task{};
// ... and the one that yields the error code with the results instead of throwing it.
inline constexpr auto as_result = boost::asio::as_tuple(use_task);

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using SteadyTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace stavora::common
