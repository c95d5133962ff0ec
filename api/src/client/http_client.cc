#include "client/http_client.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/resolver.h"
#include "client/upstream_body.h"
#include "http/http_date.h"
#include "http/limits.h"

namespace stavora::client {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// The request time-out of one send. When it passes, whatever the send is waiting for (a
// slot, a lookup, a connect, a write, the head) is aborted. It is disarmed when the send
// ends.
struct RequestDeadline final : http::DeadlineEntry {
  void deadline_passed() override { expiry.emit(asio::cancellation_type::terminal); }
  asio::cancellation_signal expiry;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_tls_scheme(std::string_view scheme) { return scheme == "https" || scheme == "wss"; }

SendFailure connect_failure(ConnectError::Kind kind, std::string detail = {}) {
  return failure::Connect{{kind, std::move(detail)}};
}

// How 301, 302 and 303 change the request: anything but GET and HEAD becomes a GET
// without a body.
void rewrite_for_redirect(ClientRequest& request, unsigned status) {
  if (status == 307 || status == 308) return;
  if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
  request.body.clear();
}

// Methods whose request may be sent twice with the effect of once.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// The ways a connection the upstream has already closed fails a request.
bool is_closed_connection(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

void drop_credentials(http::HeaderList& headers) {
  http::HeaderList kept;
  for (const auto& field : headers) {
    if (field.name == "authorization" || field.name == "cookie" ||
        field.name == "proxy-authorization") {
      continue;
    }
    kept.add(field.name, field.value);
  }
  headers = std::move(kept);
}

}  // namespace

void write_request_head(std::string& out, const ClientRequest& request, const UpstreamUrl& url,
                        std::string_view date) {
  out.clear();
  out.append(request.method).append(" ").append(url.path_and_query).append(" HTTP/1.1\r\n");
  out.append("host: ").append(host_field(url)).append("\r\n");
  out.append("date: ").append(date).append("\r\n");
  for (const auto& field : request.headers) {
    out.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  out.append("content-length: ").append(std::to_string(request.body.size())).append("\r\n\r\n");
}

HttpClient::HttpClient(asio::any_io_executor executor, asio::thread_pool& resolver_pool,
                       http::DeadlineTimers& deadlines,
                       std::shared_ptr<metrics::UpstreamGauges> gauges)
    : executor_(executor),
      resolver_pool_(resolver_pool),
      pool_(executor, deadlines, limits::upstream_body_idle_timeout, std::move(gauges)) {}

awaitable<std::expected<UpstreamResponse, SendFailure>> HttpClient::send(ClientRequest request) {
  if (request.failure) co_return std::unexpected(std::move(*request.failure));
  auto url = parse_upstream_url(request.url);
  if (!url) co_return std::unexpected(url.error());

  RequestDeadline deadline;
  pool_.deadlines().arm(deadline, limits::upstream_request_timeout);
  auto outcome = co_await follow_redirects(request, std::move(*url),
                                           {deadline.expiry.slot(), deadline.deadline()});
  deadline.disarm();
  // The time-out is looked at first: an answer that arrives as it expires is too late.
  if (Clock::now() >= deadline.deadline()) co_return std::unexpected(failure::Timeout{});
  co_return outcome;
}

awaitable<std::expected<UpstreamResponse, SendFailure>> HttpClient::follow_redirects(
    ClientRequest& request, UpstreamUrl url, Expiry expiry) {
  for (int followed = 0;; ++followed) {
    if (is_tls_scheme(url.scheme)) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::ssl_not_supported));
    }
    auto response = co_await exchange(request, url, expiry);
    if (!response || followed == limits::max_upstream_redirects || !is_redirect(response->status)) {
      co_return response;
    }
    const std::string* location = response->headers.find("location");
    if (location == nullptr) co_return response;

    auto next_text = redirect_target(url, *location);
    if (!next_text) co_return std::unexpected(next_text.error());
    auto next = parse_upstream_url(*next_text);
    if (!next) {
      // A location that parses to no usable URL is an invalid URL, whatever the reason.
      if (const auto* http = std::get_if<failure::Http>(&next.error())) {
        co_return std::unexpected(failure::InvalidUrl{{UrlError::Kind::parse, http->detail}});
      }
      co_return std::unexpected(next.error());
    }
    rewrite_for_redirect(request, response->status);
    if (changes_origin(url, *next)) drop_credentials(request.headers);
    url = std::move(*next);
    // The redirect's own body is not wanted: dropping it closes its connection.
  }
}

awaitable<std::expected<UpstreamResponse, SendFailure>> HttpClient::exchange(
    const ClientRequest& request, const UpstreamUrl& url, Expiry expiry) {
  const asio::cancellation_slot cancel = expiry.cancel;
  std::optional<Slot> slot = co_await pool_.acquire_slot(cancel);
  if (!slot) co_return std::unexpected(failure::Timeout{});

  // A pooled connection the upstream closed a moment ago fails before any answer; a request
  // that may be repeated then goes once more, on a fresh connection.
  const bool may_repeat = is_idempotent(request.method);
  auto connection = pool_.take_idle(url.authority, may_repeat);
  bool repeat_if_closed = connection && may_repeat;
  for (;;) {
    if (!connection) {
      auto opened = co_await connect(url, cancel);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    // The head is written from the connection's own buffer, which outlives the write.
    write_request_head(connection->output, request, url, http::http_date_now());
    const auto sent_at = Clock::now();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(connection->output),
                                                    asio::buffer(request.body)};
    auto [write_error, written] = co_await asio::async_write(
        connection->socket, buffers, asio::bind_cancellation_slot(cancel, asio::as_tuple(use_awaitable)));
    if (write_error) {
      if (std::exchange(repeat_if_closed, false) && is_closed_connection(write_error)) {
        connection.reset();
        continue;
      }
      co_return std::unexpected(failure::Send{os_error_text(write_error.value())});
    }

    auto body = std::make_unique<UpstreamBody>(pool_, std::move(*slot), std::move(connection),
                                               request.method == "HEAD");
    slot.reset();
    auto head = co_await body->read_head(cancel, expiry.at);
    if (!head) {
      if (std::exchange(repeat_if_closed, false) && body->closed_before_answer()) {
        body->pass_slot_to(slot);
        if (slot) continue;
      }
      co_return std::unexpected(failure::Parse{std::move(head.error())});
    }
    UpstreamResponse response;
    response.status = body->status();
    response.head_wait = Clock::now() - sent_at;
    response.headers = body->take_headers();
    response.body = std::move(body);
    co_return response;
  }
}

awaitable<std::expected<std::unique_ptr<UpstreamConnection>, SendFailure>> HttpClient::connect(
    const UpstreamUrl& url, asio::cancellation_slot cancel) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(url.host_address, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, url.port);
  } else {
    ResolveResult resolved = co_await resolve(resolver_pool_, url.host_address, url.port, cancel);
    if (resolved.cancelled) co_return std::unexpected(failure::Timeout{});
    if (!resolved.error.empty()) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::resolve, resolved.error));
    }
    if (resolved.endpoints.empty()) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::no_dns_records));
    }
    endpoints = std::move(resolved.endpoints);
  }
  tcp::socket socket(executor_);
  auto [ec, endpoint] = co_await asio::async_connect(
      socket, endpoints, asio::bind_cancellation_slot(cancel, asio::as_tuple(use_awaitable)));
  if (ec) co_return std::unexpected(connect_failure(ConnectError::Kind::io, os_error_text(ec.value())));
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::make_unique<UpstreamConnection>(std::move(socket), url.authority, pool_.gauges());
}

}  // namespace stavora::client
