// The HTTP server of one listener: an accept thread that takes connections from the
// listening socket and hands them to W workers in turn, the workers themselves, and the
// stop sequence on SIGTERM (graceful), SIGINT and SIGQUIT (forced).
//
// Threads: `create`, `start`, `wait` and `stop_now` run on the main thread. Everything else
// of the instance runs on its accept thread; workers talk to it only by posting to its event
// loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/startup_error.h"
#include "server/listener.h"
#include "server/worker.h"

namespace stavora::server {

class ServerInstance {
 public:
  // Attaches the listening socket (non-blocking, local address read). Nothing runs yet.
  static std::expected<std::unique_ptr<ServerInstance>, common::StartupError> create(
      ListeningSocket socket, const HandlerFactory& factory, ConnectionStarter starter);

  ServerInstance(const ServerInstance&) = delete;
  ServerInstance& operator=(const ServerInstance&) = delete;
  ~ServerInstance();

  // Starts the workers one after another, then the accept thread and the signal watch. On
  // failure nothing of the instance is left running.
  std::expected<void, common::StartupError> start();
  // Before `start`: called on the accept thread when a graceful stop begins.
  void on_graceful_stop(std::function<void()> notice) { graceful_stop_notice_ = std::move(notice); }
  // Blocks until the instance has stopped after a termination signal.
  void wait();
  // After a successful `start`: stops the instance at once, as a forced stop does, and
  // returns when its threads have ended.
  void stop_now();

 private:
  ServerInstance(const HandlerFactory& factory, ConnectionStarter starter);

  std::expected<std::unique_ptr<Worker>, common::StartupError> start_worker(std::uint64_t id);
  void watch_signals();
  void on_signal(int signal_number);
  void begin_stop(StopMode mode);
  // For a failed start: the workers started so far, stopped and joined.
  void stop_started_workers();
  void on_worker_exit(std::uint64_t id);
  void wait_for_connections();
  void accept_ready();
  // A graceful stop hands the connections waiting in the backlog to the workers before the
  // listener closes.
  void take_backlog();
  Worker* next_worker();
  bool some_worker_has_room() const;
  void retry_after(std::chrono::milliseconds delay);
  void finish_if_all_stopped();

  const HandlerFactory& factory_;
  ConnectionStarter starter_;
  boost::asio::io_context accept_loop_{1};
  boost::asio::ip::tcp::acceptor acceptor_{accept_loop_};
  std::optional<boost::asio::signal_set> signals_;
  boost::asio::steady_timer retry_timer_{accept_loop_};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<bool> exited_;
  std::vector<std::uint64_t> ids_;  // which worker occupies a slot, so late exit notices of
                                    // a replaced worker are recognised
  std::uint64_t next_id_ = 0;
  std::size_t next_ = 0;
  bool stopping_ = false;
  std::function<void()> graceful_stop_notice_;
  std::thread accept_thread_;
};

// The number of workers: the processors this process may use, or 2 when unknown.
std::size_t worker_count();

}  // namespace stavora::server
