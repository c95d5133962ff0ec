#include "server/worker.h"

#include <future>
#include <system_error>

#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "http/limits.h"
#include "http1/request_scratch.h"

namespace stavora::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::expected<std::unique_ptr<Worker>, common::StartupError> Worker::start(
    const HandlerFactory& factory, ConnectionStarter starter,
    std::function<void()> on_exit) {
  std::unique_ptr<Worker> worker(new Worker(std::move(starter), std::move(on_exit)));
  std::promise<void> ready;
  auto built = ready.get_future();
  try {
    worker->thread_ = std::thread([&w = *worker, &factory, &ready] { w.run(factory, ready); });
  } catch (const std::system_error& e) {
    return std::unexpected(common::StartupError::os(e.code().value()));
  }
  try {
    built.get();
  } catch (const std::exception&) {
    worker->join();
    return std::unexpected(common::StartupError::os(ENOMEM));
  }
  return worker;
}

Worker::Worker(ConnectionStarter starter, std::function<void()> on_exit)
    : scratch_pool_(std::make_unique<http1::ScratchPool>()),
      work_(loop_.get_executor()),
      deadlines_(loop_.get_executor()),
      starter_(std::move(starter)),
      on_exit_(std::move(on_exit)),
      stop_timer_(loop_) {}

Worker::~Worker() {
  join();
  // A connection handed over while the thread was ending never reached `adopt`; its
  // ticket goes now, while the registry it points to still exists.
  loop_.shutdown();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::run(const HandlerFactory& factory, std::promise<void>& ready) {
  try {
    WorkerServices services = factory(loop_, deadlines_);
    handler_ = std::move(services.handler);
    observer_ = std::move(services.observer);
    registry_.set_observer(observer_.get());
  } catch (...) {
    ready.set_exception(std::current_exception());
    return;
  }
  ready.set_value();
  try {
    loop_.run();
  } catch (...) {
    // Something escaped a connection's own handling: this worker is gone, and the accept
    // thread replaces it the next time it picks it.
    if (!stopping_) dead_.store(true, std::memory_order_release);
  }
  // Connections first: their pending work refers to the handler.
  registry_.close_all();
  loop_.shutdown();
  handler_.reset();
  observer_.reset();
  on_exit_();
}

void Worker::hand_over(int fd, const asio::ip::tcp::endpoint& client) {
  asio::post(loop_, [this, ticket = registry_.issue(), fd, accepted_at = Clock::now(),
                     client]() mutable { adopt(std::move(ticket), fd, accepted_at, client); });
}

void Worker::adopt(http::ConnectionTicket ticket, int fd, Clock::time_point accepted_at,
                   const asio::ip::tcp::endpoint& client) {
  http::ConnectionSocket socket(loop_.get_executor());
  boost::system::error_code ec;
  if (!stopping_) socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (stopping_ || ec) {
    ::close(fd);
    return;
  }
  // Responses often leave in two writes (head with body, then the end of a chunked body);
  // waiting for an acknowledgement between them would only add latency.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  WorkerResources resources{loop_, *handler_, *scratch_pool_, deadlines_};
  starter_(resources, std::move(ticket), std::move(socket), accepted_at, client);
}

void Worker::stop(StopMode mode) {
  asio::post(loop_, [this, mode] { begin_stop(mode); });
}

void Worker::begin_stop(StopMode mode) {
  if (mode == StopMode::forced) {
    stopping_ = true;
    registry_.close_all();
    loop_.stop();
    return;
  }
  if (stopping_) return;
  stopping_ = true;
  stop_started_ = Clock::now();
  // Idle connections close now and busy ones after their current request; the worker
  // stops as soon as the last has gone, or at the latest when the time is up.
  registry_.drain_all([this] { loop_.stop(); });
  poll_graceful_stop();
}

void Worker::poll_graceful_stop() {
  if (registry_.empty()) {
    loop_.stop();
    return;
  }
  if (Clock::now() - stop_started_ >= limits::graceful_stop_timeout) {
    registry_.close_all();
    loop_.stop();
    return;
  }
  stop_timer_.expires_after(limits::graceful_stop_poll_interval);
  stop_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) poll_graceful_stop();
  });
}

}  // namespace stavora::server
