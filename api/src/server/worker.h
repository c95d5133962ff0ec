// A worker of a server instance: one thread with its own event loop, its own request handler
// and the connections handed to it. Everything on a worker's request path stays on its
// thread; other threads reach it only by posting to its event loop (`hand_over`, `stop`)
// and by reading its connection count.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/startup_error.h"
#include "http/connection_registry.h"
#include "http/connection_socket.h"
#include "http/deadline_timers.h"
#include "http/request_handler.h"
#include "http/request_observer.h"

namespace stavora::http1 {
class ScratchPool;
}  // namespace stavora::http1

namespace stavora::server {

// What a worker lends to the connections it serves.
struct WorkerResources {
  boost::asio::io_context& context;
  http::RequestHandler& handler;
  http1::ScratchPool& scratch_pool;
  // Every time-out of the worker's connections and their requests.
  http::DeadlineTimers& deadlines;
};

// What a worker serves with: its request handler, and the observer of its requests and
// connections (none when nothing watches them).
struct WorkerServices {
  std::unique_ptr<http::RequestHandler> handler;
  std::unique_ptr<http::RequestObserver> observer;
};

// Builds a worker's services, once, on the worker's thread, with the worker's deadline
// timers, which outlive them. They are never shared between workers.
using HandlerFactory = std::function<WorkerServices(boost::asio::io_context& worker_context,
                                                    http::DeadlineTimers& deadlines)>;

// Starts serving one adopted connection (plain HTTP/1.x, or TLS first), which holds its
// ticket until it ends. `client`: the peer's address as accept(2) gave it.
using ConnectionStarter =
    std::function<void(WorkerResources&, http::ConnectionTicket, http::ConnectionSocket,
                       std::chrono::steady_clock::time_point accepted_at,
                       const boost::asio::ip::tcp::endpoint& client)>;

enum class StopMode { graceful, forced };

class Worker {
 public:
  // Starts the thread and returns once the worker has built its request handler. `on_exit`
  // runs on the worker's thread when the thread ends, stopped or dead.
  static std::expected<std::unique_ptr<Worker>, common::StartupError> start(
      const HandlerFactory& factory, ConnectionStarter starter,
      std::function<void()> on_exit);

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Any thread: hands an accepted descriptor to this worker, which adopts it on its thread.
  void hand_over(int fd, const boost::asio::ip::tcp::endpoint& client);
  // Any thread.
  void stop(StopMode mode);
  std::size_t connection_count() const noexcept { return registry_.count(); }
  // True once the thread has ended without having been asked to stop.
  bool dead() const noexcept { return dead_.load(std::memory_order_acquire); }
  void join();

 private:
  // An event loop whose pending work can be destroyed while the handler it refers to
  // still exists.
  class EventLoop : public boost::asio::io_context {
   public:
    // Sockets and timers of a worker are only ever touched on its thread, so the reactor
    // needs no locking; the scheduler keeps its lock for work posted from other threads.
    EventLoop() : boost::asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {}
    using boost::asio::io_context::shutdown;
  };

  Worker(ConnectionStarter starter, std::function<void()> on_exit);
  void run(const HandlerFactory& factory, std::promise<void>& ready);
  void adopt(http::ConnectionTicket ticket, int fd,
             std::chrono::steady_clock::time_point accepted_at,
             const boost::asio::ip::tcp::endpoint& client);
  void begin_stop(StopMode mode);
  void poll_graceful_stop();

  // Lent to the worker's HTTP/1.x connections; declared before the loop, so that it
  // outlives every connection the loop holds.
  std::unique_ptr<http1::ScratchPool> scratch_pool_;
  EventLoop loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // After the loop, so that its timer goes before the loop does; entries still armed when
  // it goes are unlinked.
  http::DeadlineTimers deadlines_;
  http::ConnectionRegistry registry_;
  std::unique_ptr<http::RequestHandler> handler_;
  std::unique_ptr<http::RequestObserver> observer_;
  ConnectionStarter starter_;
  std::function<void()> on_exit_;
  boost::asio::steady_timer stop_timer_;
  std::chrono::steady_clock::time_point stop_started_{};
  bool stopping_ = false;
  std::atomic<bool> dead_{false};
  std::thread thread_;
};

}  // namespace stavora::server
