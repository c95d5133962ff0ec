#include "server/front_ends.h"

#include <exception>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include <openssl/ssl.h>

#include "common/task.h"
#include "http/connection_registry.h"
#include "http/limits.h"
#include "http1/http1_connection.h"
#include "http2/http2_session.h"
#include "http2/transport.h"
#include "tls/handshake_admission.h"
#include "tls/tls_context.h"
#include "tls/tls_stream.h"

namespace stavora::server {

namespace {

namespace asio = boost::asio;
using common::Task;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using tls::HandshakeAdmission;
using tls::TlsStream;

// A connection from its arrival at the worker to the end of its TLS handshake; then it
// hands its stream and its ticket to the HTTP/1.x connection or HTTP/2 session that serves
// it.
class TlsHandshake final : public http::ManagedConnection,
                           private http::DeadlineEntry,
                           public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(WorkerResources& worker, http::ConnectionTicket ticket, TlsStream stream,
               const tcp::endpoint& client)
      : http::ManagedConnection(std::move(ticket)),
        worker_(worker),
        stream_(std::move(stream)),
        client_(client) {}

  // The handshake must be done within the time-out from the accept, however long the
  // connection waits for a handshake slot; a connection whose time is up while it waits is
  // closed then and leaves the queue when its turn comes.
  void start_deadline(Clock::time_point accepted_at) {
    worker_.deadlines.arm(*this, limits::tls_handshake_timeout, accepted_at);
  }

  // Called when the worker's admission grants this connection a handshake slot.
  static void begin(std::shared_ptr<TlsHandshake> self) {
    auto& context = self->worker_.context;
    asio::co_spawn(context, handshake(std::move(self)), [](std::exception_ptr) {});
  }

  void close_now() override {
    closed_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
    disarm();
  }

  // The handshake goes on: the connection it hands over to sees the drain, answers the
  // request the client came with (HTTP/1.x) or tells the client at once that it ends
  // (HTTP/2), and closes.
  void begin_drain() override {}

 private:
  static Task<void> handshake(std::shared_ptr<TlsHandshake> self) {
    struct Slot {
      HandshakeAdmission& admission;
      ~Slot() { admission.leave(); }
    } slot{HandshakeAdmission::of(self->worker_.context)};
    if (self->closed_) {
      self->report_handshake(false);
      co_return;
    }

    auto [ec] = co_await self->stream_.async_handshake(
        asio::ssl::stream_base::server, common::as_result);
    if (!ec && !self->closed_ && tls::request_remaining_tickets(self->stream_.native_handle())) {
      std::tie(ec) = co_await self->stream_.async_handshake(
          asio::ssl::stream_base::server, common::as_result);
    }
    self->disarm();
    // A failed handshake has sent its alert by now; a timed-out one is simply closed.
    if (ec || self->closed_) {
      self->close_now();
      self->report_handshake(false);
      co_return;
    }
    self->report_handshake(true);
    self->hand_over();
  }

  void deadline_passed() override { close_now(); }

  // Tells the worker's observer, when it has one, how the handshake ended.
  void report_handshake(bool completed) {
    if (http::RequestObserver* observer = registry().observer()) {
      observer->tls_handshake_finished(completed,
                                       completed && SSL_session_reused(stream_.native_handle()) == 1);
    }
  }

  void hand_over() {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &protocol, &length);
    const bool h2 = std::string_view(reinterpret_cast<const char*>(protocol), length) == tls::alpn_h2;
    const http::ConnectionInfo info{client_, SSL_get_version(stream_.native_handle())};
    // The connection's place in the count goes with it to the next owner.
    http::ConnectionTicket ticket = pass_ticket();
    closed_ = true;
    const auto now = Clock::now();
    if (h2) {
      http2::Http2Session::start(std::make_shared<http2::Http2Session>(
          std::move(ticket), worker_.handler, worker_.deadlines,
          std::make_unique<http2::StreamTransport<TlsStream>>(std::move(stream_)), now, info));
    } else {
      using Connection = http1::Http1Connection<TlsStream>;
      Connection::start(std::make_shared<Connection>(std::move(ticket), worker_.handler,
                                                     worker_.scratch_pool, worker_.deadlines,
                                                     std::move(stream_),
                                                     now, info));
    }
  }

  WorkerResources worker_;
  TlsStream stream_;
  tcp::endpoint client_;
  bool closed_ = false;
};

}  // namespace

ConnectionStarter plain_connection_starter() {
  return [](WorkerResources& worker, http::ConnectionTicket ticket,
            http::ConnectionSocket socket, Clock::time_point accepted_at,
            const tcp::endpoint& client) {
    using Connection = http1::Http1Connection<http::ConnectionSocket>;
    Connection::start(std::make_shared<Connection>(std::move(ticket), worker.handler,
                                                   worker.scratch_pool, worker.deadlines,
                                                   std::move(socket),
                                                   accepted_at, http::ConnectionInfo{client, {}}));
  };
}

ConnectionStarter tls_connection_starter(std::shared_ptr<tls::TlsContext> context) {
  return [context = std::move(context)](WorkerResources& worker, http::ConnectionTicket ticket,
                                        http::ConnectionSocket socket,
                                        Clock::time_point accepted_at,
                                        const tcp::endpoint& client) {
    std::shared_ptr<TlsHandshake> connection;
    try {
      connection = std::make_shared<TlsHandshake>(
          worker, std::move(ticket), TlsStream(std::move(socket), context->context()), client);
    } catch (const std::exception&) {
      // No TLS state for this connection (out of memory): it is dropped, and its ticket
      // gives its place back.
      return;
    }
    connection->start_deadline(accepted_at);
    HandshakeAdmission::of(worker.context).enter(
        [connection] { TlsHandshake::begin(connection); });
  };
}

}  // namespace stavora::server
