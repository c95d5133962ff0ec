#include "server/server_instance.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "http/limits.h"
#include "server/cpu_count.h"

namespace stavora::server {

namespace asio = boost::asio;

namespace {

// The client's address as accept(2) gave it; an address of no size the endpoint can hold
// (never seen for TCP) stays unspecified.
asio::ip::tcp::endpoint taken_client(asio::ip::tcp::endpoint client, socklen_t length) {
  if (length > client.capacity()) return {};
  client.resize(length);
  return client;
}

// accept(2) errors that concern one pending connection, not the listening socket.
bool concerns_one_connection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::size_t worker_count() { return usable_cpu_count().value_or(2); }

std::expected<std::unique_ptr<ServerInstance>, common::StartupError> ServerInstance::create(
    ListeningSocket socket, const HandlerFactory& factory, ConnectionStarter starter) {
  std::unique_ptr<ServerInstance> instance(new ServerInstance(factory, std::move(starter)));
  boost::system::error_code ec;
  instance->acceptor_.assign(asio::ip::tcp::v4(), socket.fd(), ec);
  if (ec) return std::unexpected(common::StartupError::os(ec.value()));
  socket.release();
  instance->acceptor_.non_blocking(true, ec);
  if (!ec) instance->acceptor_.local_endpoint(ec);
  if (ec) return std::unexpected(common::StartupError::os(ec.value()));
  return instance;
}

ServerInstance::ServerInstance(const HandlerFactory& factory, ConnectionStarter starter)
    : factory_(factory), starter_(std::move(starter)) {}

ServerInstance::~ServerInstance() {
  if (accept_thread_.joinable()) accept_thread_.join();
}

std::expected<std::unique_ptr<Worker>, common::StartupError> ServerInstance::start_worker(
    std::uint64_t id) {
  return Worker::start(factory_, starter_, [this, id] {
    asio::post(accept_loop_, [this, id] { on_worker_exit(id); });
  });
}

std::expected<void, common::StartupError> ServerInstance::start() {
  const std::size_t count = worker_count();
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = start_worker(next_id_);
    if (!worker) {
      stop_started_workers();
      return std::unexpected(worker.error());
    }
    workers_.push_back(std::move(*worker));
    exited_.push_back(false);
    ids_.push_back(next_id_++);
  }
  wait_for_connections();
  // From here on a termination signal stops this instance instead of ending the process.
  watch_signals();
  try {
    accept_thread_ = std::thread([this] {
      accept_loop_.run();
      for (auto& worker : workers_) worker->join();
    });
  } catch (const std::system_error& e) {
    stop_started_workers();
    return std::unexpected(common::StartupError::os(e.code().value()));
  }
  return {};
}

void ServerInstance::stop_started_workers() {
  for (auto& worker : workers_) worker->stop(StopMode::forced);
  for (auto& worker : workers_) worker->join();
}

void ServerInstance::wait() {
  if (accept_thread_.joinable()) accept_thread_.join();
  std::this_thread::sleep_for(limits::stopped_grace_delay);
}

void ServerInstance::stop_now() {
  asio::post(accept_loop_, [this] { begin_stop(StopMode::forced); });
  // The accept thread joins the workers before it ends.
  if (accept_thread_.joinable()) accept_thread_.join();
}

void ServerInstance::watch_signals() {
  if (!signals_) signals_.emplace(accept_loop_, SIGINT, SIGTERM, SIGQUIT);
  signals_->async_wait([this](boost::system::error_code ec, int signal_number) {
    if (!ec) on_signal(signal_number);
  });
}

void ServerInstance::on_signal(int signal_number) {
  begin_stop(signal_number == SIGTERM ? StopMode::graceful : StopMode::forced);
  // A forced stop may still follow a graceful one.
  if (!accept_loop_.stopped()) watch_signals();
}

void ServerInstance::begin_stop(StopMode mode) {
  if (!stopping_) {
    stopping_ = true;
    if (mode == StopMode::graceful) {
      if (graceful_stop_notice_) graceful_stop_notice_();
      take_backlog();
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (!exited_[i]) workers_[i]->stop(mode);
  }
  finish_if_all_stopped();
}

void ServerInstance::on_worker_exit(std::uint64_t id) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (ids_[i] == id) exited_[i] = true;
  }
  finish_if_all_stopped();
}

void ServerInstance::finish_if_all_stopped() {
  if (!stopping_) return;
  for (bool exited : exited_) {
    if (!exited) return;
  }
  if (signals_) {
    boost::system::error_code ignored;
    signals_->cancel(ignored);
  }
  accept_loop_.stop();
}

void ServerInstance::wait_for_connections() {
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (!ec && !stopping_) accept_ready();
  });
}

void ServerInstance::retry_after(std::chrono::milliseconds delay) {
  retry_timer_.expires_after(delay);
  retry_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec && !stopping_) wait_for_connections();
  });
}

Worker* ServerInstance::next_worker() {
  for (std::size_t tried = 0; tried < workers_.size(); ++tried) {
    const std::size_t i = next_;
    next_ = (next_ + 1) % workers_.size();
    if (workers_[i]->dead()) {
      workers_[i]->join();
      auto replacement = start_worker(next_id_);
      if (!replacement) continue;
      workers_[i] = std::move(*replacement);
      exited_[i] = false;
      ids_[i] = next_id_++;
    }
    if (workers_[i]->connection_count() < limits::max_connections_per_worker) {
      return workers_[i].get();
    }
  }
  return nullptr;
}

bool ServerInstance::some_worker_has_room() const {
  for (const auto& worker : workers_) {
    // A dead worker is replaced by a fresh, empty one when its turn comes.
    if (worker->dead() || worker->connection_count() < limits::max_connections_per_worker) {
      return true;
    }
  }
  return false;
}

void ServerInstance::take_backlog() {
  // These clients have connected already: closing the listener over them would reset their
  // connections. Each goes to a worker ahead of the stop, which then serves its first
  // request and closes it. The backlog holds a bounded number; one more than its length
  // covers what the kernel admits past it.
  for (int taken = 0; taken <= limits::listen_backlog; ++taken) {
    if (!some_worker_has_room()) return;
    asio::ip::tcp::endpoint client;
    socklen_t client_length = static_cast<socklen_t>(client.capacity());
    const int fd = ::accept4(acceptor_.native_handle(), client.data(), &client_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (concerns_one_connection(errno)) continue;
      return;
    }
    Worker* worker = next_worker();
    if (worker == nullptr) {
      ::close(fd);
      return;
    }
    worker->hand_over(fd, taken_client(client, client_length));
  }
}

void ServerInstance::accept_ready() {
  // Take what the backlog holds, a bounded batch at a time. The worker is chosen only once a
  // connection has been accepted, so the turns go round with the connections: an attempt
  // that finds the backlog empty takes no worker's turn.
  for (int batch = 0; batch < limits::accept_batch; ++batch) {
    if (!some_worker_has_room()) {
      // Every worker is full: leave new connections in the backlog for now.
      retry_after(limits::full_workers_recheck);
      return;
    }
    asio::ip::tcp::endpoint client;
    socklen_t client_length = static_cast<socklen_t>(client.capacity());
    const int fd = ::accept4(acceptor_.native_handle(), client.data(), &client_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (concerns_one_connection(errno)) continue;
      // The listener itself is in trouble (descriptors or memory exhausted): pause.
      retry_after(std::chrono::duration_cast<std::chrono::milliseconds>(
          limits::accept_pause_after_listener_error));
      return;
    }
    Worker* worker = next_worker();
    if (worker == nullptr) {
      // No worker could be started in place of a dead one: the connection cannot be served.
      ::close(fd);
      retry_after(limits::full_workers_recheck);
      return;
    }
    worker->hand_over(fd, taken_client(client, client_length));
  }
  wait_for_connections();
}

}  // namespace stavora::server
