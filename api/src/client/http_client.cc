/*
 * Turns one ClientRequest into a response head whose body is still to be read, or into a
 * SendFailure. `send` refuses faulty requests and TLS targets, arms one deadline and runs
 * `exchange`, which `follow_redirects` repeats for further hops. `exchange` gets a slot, takes an
 * idle connection or opens one with `connect`, writes the request, then moves slot and connection
 * into an UpstreamBody that reads the head. The waits share one cancellation slot, which holds one
 * handler at a time, so the steps of a send must run one after another.
 */
#include "client/http_client.h"

#include <array>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "client/resolver.h"
#include "client/upstream_body.h"
#include "common/send_now.h"
#include "common/task.h"
#include "http/http_date.h"
#include "http/limits.h"

namespace stavora::client {

namespace asio = boost::asio;
using common::Task;
using tcp = asio::ip::tcp;

namespace {

// The request time-out of one send. When it passes, whatever the send is waiting for (a
// slot, a lookup, a connect, a write, the head) is aborted. It is disarmed when the send
// ends.
struct RequestDeadline final : http::DeadlineEntry {
  void deadline_passed() override { expiry.emit(asio::cancellation_type::terminal); }
  // Lives in the frame of `send`, which outlasts the coroutines it awaits, so the slot handed to
  // them stays valid.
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
  // 307 and 308 repeat the request as it was. A POST with a 5-byte body answered by 302 goes on as
  // GET with `content-length: 0`; answered by 307 it stays a POST with its 5 bytes.
  if (status == 307 || status == 308) return;
  if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
  request.body.clear();
}

// Methods whose request may be sent twice with the effect of once.
bool is_idempotent(std::string_view method) {
  // The match is case-sensitive, and a method not listed, such as POST or PATCH, is sent at most
  // once per exchange.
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
    // Names are compared as they stand, which relies on the lower-case names that ClientRequest
    // asks for.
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
  const UpstreamOrigin& origin = *url.origin;
  // The port goes into `host` only when it is not one a client leaves out.
  std::array<char, 8> port{};
  std::size_t port_size = 0;
  // An explicit port 8080 gives ":8080" and a `port_size` of 5. The longest case, a colon and five
  // digits, fits the 8 bytes.
  if (origin.explicit_port && origin.port != 80 && origin.port != 443) {
    port[0] = ':';
    port_size = static_cast<std::size_t>(
        std::to_chars(port.data() + 1, port.data() + port.size(), origin.port).ptr - port.data());
  }
  // A 64-bit size has at most 20 digits, so the conversion cannot run out of room.
  std::array<char, 24> length{};
  const auto length_size = static_cast<std::size_t>(
      std::to_chars(length.data(), length.data() + length.size(), request.body.size()).ptr -
      length.data());

  constexpr std::string_view version_and_host = " HTTP/1.1\r\nhost: ";
  constexpr std::string_view date_name = "\r\ndate: ";
  constexpr std::string_view separator = ": ";
  constexpr std::string_view line_end = "\r\n";
  constexpr std::string_view content_length = "content-length: ";
  constexpr std::string_view head_end = "\r\n\r\n";
  // This sum must count exactly the pieces written below: a piece added in one place only would
  // overrun the buffer or leave bytes unset at its end.
  std::size_t size = request.method.size() + 1 + url.path_and_query.size() +
                     version_and_host.size() + origin.host.size() + port_size + date_name.size() +
                     date.size() + line_end.size() + content_length.size() + length_size +
                     head_end.size();
  for (const auto& field : request.headers) {
    size += field.name.size() + separator.size() + field.value.size() + line_end.size();
  }

  // One length pass above, one copy of each piece below, into a buffer of that length.
  out.clear();
  // The string does not fill the new bytes first, so the callback has to write all `size` of them
  // before returning that length.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    const auto put = [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    };
    put(request.method);
    put(" ");
    put(url.path_and_query);
    put(version_and_host);
    put(origin.host);
    put({port.data(), port_size});
    put(date_name);
    put(date);
    put(line_end);
    for (const auto& field : request.headers) {
      put(field.name);
      put(separator);
      put(field.value);
      put(line_end);
    }
    // Written even for an empty body, as `content-length: 0`. Each field has ended its own line,
    // so `head_end` closes this line and adds the blank one.
    put(content_length);
    put({length.data(), length_size});
    put(head_end);
    return size;
  });
}

HttpClient::HttpClient(common::Executor executor, asio::thread_pool& resolver_pool,
                       http::DeadlineTimers& deadlines,
                       std::shared_ptr<metrics::UpstreamGauges> gauges)
    : executor_(executor),
      resolver_pool_(resolver_pool),
      pool_(executor, deadlines, limits::upstream_body_idle_timeout, std::move(gauges)) {}

Task<std::expected<UpstreamResponse, SendFailure>> HttpClient::send(ClientRequest request) {
  if (request.failure) co_return std::unexpected(std::move(*request.failure));
  // A target parsed earlier wins over the text in `request.url`. It is moved out, so from here on
  // only `url` describes the target.
  auto url = request.parsed_url
                 ? std::expected<UpstreamUrl, SendFailure>(std::move(*request.parsed_url))
                 : parse_upstream_url(request.url);
  if (!url) co_return std::unexpected(url.error());

  if (is_tls_scheme(url->origin->scheme)) {
    co_return std::unexpected(connect_failure(ConnectError::Kind::ssl_not_supported));
  }

  RequestDeadline deadline;
  // Armed before `expiry` is built, because `expiry` copies the deadline's time. This one deadline
  // covers the first exchange and all redirects together.
  pool_.deadlines().arm(deadline, limits::upstream_request_timeout);
  const Expiry expiry{deadline.expiry.slot(), deadline.deadline()};
  auto outcome = co_await exchange(request, *url, expiry);
  if (outcome && limits::max_upstream_redirects > 0 && is_redirect(outcome->status)) {
    outcome = co_await follow_redirects(request, std::move(*url), std::move(*outcome), expiry);
  }
  // An aborted step may have left another failure, such as Send or Parse; the check below replaces
  // it with Timeout once the deadline is past. A response already in hand is dropped the same way.
  deadline.disarm();
  // The time-out is looked at first: an answer that arrives as it expires is too late.
  if (Clock::now() >= deadline.deadline()) co_return std::unexpected(failure::Timeout{});
  co_return outcome;
}

Task<std::expected<UpstreamResponse, SendFailure>> HttpClient::follow_redirects(
    ClientRequest& request, UpstreamUrl url, UpstreamResponse redirect, Expiry expiry) {
  std::optional<UpstreamResponse> response(std::move(redirect));
  for (int followed = 0;; ++followed) {
    // With a limit of 2, redirects are followed at `followed` 0 and 1; a third one is returned to
    // the caller as an ordinary response, not as a failure.
    if (followed == limits::max_upstream_redirects || !is_redirect(response->status)) {
      co_return std::move(*response);
    }
    const std::string* location = response->headers.find("location");
    if (location == nullptr) co_return std::move(*response);

    // `location` points into the response's headers, so it must be used before the response is
    // reset below.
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
    // Compared while `url` still names the old target. Credentials dropped here stay dropped for
    // later hops, even if one leads back to the first origin.
    if (changes_origin(url, *next)) drop_credentials(request.headers);
    url = std::move(*next);
    // The redirect's own body is not wanted: dropping it closes its connection, before the
    // next request takes a slot.
    response.reset();
    // `send` checked only the first target, so a redirect to https or wss has to be refused here.
    if (is_tls_scheme(url.origin->scheme)) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::ssl_not_supported));
    }
    auto next_response = co_await exchange(request, url, expiry);
    if (!next_response) co_return std::unexpected(std::move(next_response.error()));
    response.emplace(std::move(*next_response));
  }
}

Task<std::expected<UpstreamResponse, SendFailure>> HttpClient::exchange(
    const ClientRequest& request, const UpstreamUrl& url, Expiry expiry) {
  const asio::cancellation_slot cancel = expiry.cancel;
  std::optional<Slot> slot = pool_.try_acquire_slot();
  if (!slot) {
    std::optional<Slot> waited = co_await pool_.acquire_slot(cancel);
    if (!waited) co_return std::unexpected(failure::Timeout{});
    // Slot has no move assignment, so the granted one is constructed in place.
    slot.emplace(std::move(*waited));
  }

  // A pooled connection the upstream closed a moment ago fails before any answer; a request
  // that may be repeated then goes once more, on a fresh connection.
  const bool may_repeat = is_idempotent(request.method);
  auto connection = pool_.take_idle(url.origin->authority, may_repeat);
  // Set only for a pooled connection, and cleared by the first use below, so the loop runs at most
  // twice. A fresh connection that fails is not tried again.
  bool repeat_if_closed = connection && may_repeat;
  for (;;) {
    // Empty when no idle connection was found or the pooled one failed. The pool is not asked a
    // second time, so the repeat cannot meet another stale connection.
    if (!connection) {
      auto opened = co_await connect(url, cancel);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    // The head is written from the connection's own buffer, which outlives the write.
    write_request_head(connection->output, request, url, http::http_date_now());
    // Taken after connecting but before the write, so `head_wait` includes the time spent sending;
    // a repeat starts it anew.
    const auto sent_at = Clock::now();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(connection->output),
                                                    asio::buffer(request.body)};
    // What the socket takes at once costs no wait; only the rest is written by waiting.
    boost::beast::buffers_suffix rest(buffers);
    boost::system::error_code write_error;
    // With a head of 200 bytes and a body of 1000, a send that takes 700 leaves `rest` with the
    // last 500 bytes of the body.
    rest.consume(common::send_now(connection->socket, rest, write_error));
    // A full socket buffer is no failure: the write below waits until there is room.
    if (write_error == asio::error::would_block) write_error = {};
    if (!write_error && boost::beast::buffer_bytes(rest) > 0) {
      std::tie(write_error, std::ignore) = co_await asio::async_write(
          connection->socket, rest, asio::bind_cancellation_slot(cancel, common::as_result));
    }
    if (write_error) {
      if (std::exchange(repeat_if_closed, false) && is_closed_connection(write_error)) {
        // Closes the dead connection but keeps the slot, so the repeat need not queue again.
        connection.reset();
        continue;
      }
      co_return std::unexpected(failure::Send{os_error_text(write_error.value())});
    }

    // From here the body owns both slot and connection, so every exit below that drops `body`
    // gives them up too.
    auto body = std::make_unique<UpstreamBody>(pool_, std::move(*slot), std::move(connection),
                                               request.method == "HEAD");
    // A moved-from optional still holds a value. It is emptied so that `if (slot)` below tells
    // whether the body really handed its slot back.
    slot.reset();
    auto head = co_await body->read_head(cancel, expiry.at);
    if (!head) {
      // The repeat needs the slot back from the body; when none comes, the failure is reported as
      // it is.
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
    // Moved last, since the status and headers above are read through `body`.
    response.body = std::move(body);
    co_return response;
  }
}

Task<std::expected<std::unique_ptr<UpstreamConnection>, SendFailure>> HttpClient::connect(
    const UpstreamUrl& url, asio::cancellation_slot cancel) {
  const UpstreamOrigin& origin = *url.origin;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(origin.host_address, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, origin.port);
  } else {
    ResolveResult resolved = co_await resolve(resolver_pool_, origin.host_address, origin.port, cancel);
    // Checked first: a cancelled result has neither error nor endpoints and would otherwise read
    // as `no_dns_records`.
    if (resolved.cancelled) co_return std::unexpected(failure::Timeout{});
    if (!resolved.error.empty()) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::resolve, resolved.error));
    }
    if (resolved.endpoints.empty()) {
      co_return std::unexpected(connect_failure(ConnectError::Kind::no_dns_records));
    }
    endpoints = std::move(resolved.endpoints);
  }
  common::TcpSocket socket(executor_);
  // Tries the endpoints in order until one accepts; `ec` is set only when none did.
  auto [ec, endpoint] = co_await asio::async_connect(
      socket, endpoints, asio::bind_cancellation_slot(cancel, common::as_result));
  if (ec) co_return std::unexpected(connect_failure(ConnectError::Kind::io, os_error_text(ec.value())));
  // The result is not looked at: without the option the connection still works, so a failure here
  // does not end the request.
  socket.set_option(tcp::no_delay(true), ec);
  // The authority becomes the key under which `take_idle` later finds this connection.
  co_return std::make_unique<UpstreamConnection>(std::move(socket), origin.authority, pool_.gauges());
}

}  // namespace stavora::client
