// What the front ends tell about the requests they finish and the connections they serve, to
// whoever watches a worker (its counters, the access log). A worker that nobody watches has
// no observer; its front ends then take no time readings and build no records.
//
// Threads: a worker's observer is called only on that worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/request_head.h"
#include "http/response.h"

namespace stavora::http {

// How a downstream connection speaks: HTTP/1.x on the plain listener, HTTP/1.x over TLS, or
// HTTP/2 (always over TLS).
enum class Protocol : std::uint8_t { http1, http1_tls, http2 };

// The one name of each protocol, the same in the access log and in the metrics' labels.
inline constexpr std::string_view protocol_name(Protocol protocol) noexcept {
  switch (protocol) {
    case Protocol::http1: return "http1";
    case Protocol::http1_tls: return "http1_tls";
    case Protocol::http2: return "http2";
  }
  return "";
}

// What is known of a client connection from its start, for the records of its requests.
struct ConnectionInfo {
  // The client's address: the socket's peer as accepted, or the address a balancer's PROXY
  // header carried.
  boost::asio::ip::tcp::endpoint client;
  // The TLS version agreed ("TLSv1.3"), static text; empty on a plain connection.
  std::string_view tls_version;
};

// One finished request, valid only during the call that reports it.
struct RequestRecord {
  Protocol protocol = Protocol::http1;
  // The client's address, taken when the connection was accepted (null only in records
  // built by hand).
  const boost::asio::ip::tcp::endpoint* client = nullptr;
  std::string_view tls_version;  // empty on a plain connection
  // Empty when the bytes received never made a request head (answered 400, 408, 431, 501).
  std::string_view method;
  std::string_view target;  // as received
  unsigned version = 0;      // 10 or 11 on HTTP/1.x, 20 on HTTP/2; 0 without a head
  // From the head, as received: `host` (or HTTP/2's `:authority`), `user-agent`, and the
  // first `x-request-id` or, failing that, `traceparent`.
  std::string_view authority;
  std::string_view user_agent;
  std::string_view request_id;
  // Which route took the request and what became of it; empty fields when none did.
  const Provenance* provenance = nullptr;
  unsigned status = 0;
  std::uint64_t body_bytes_received = 0;  // request body, as framed by the client
  // Response bytes written to the client: on HTTP/1.x the head and the body as framed, on
  // HTTP/2 the body's DATA payload.
  std::uint64_t bytes_sent = 0;
  // The wall-clock time the request's head was complete, and how long from there until the
  // response had gone out or the request ended otherwise.
  std::chrono::system_clock::time_point started_at{};
  std::chrono::steady_clock::duration duration{};
  // False when the response did not go out whole (the client left, a stream broke off).
  bool complete = true;

  // Takes the head's part of the record from `head`, which must outlive the record.
  void take_head(const RequestHead& head) noexcept {
    method = head.method;
    target = head.target;
    version = head.version;
    const auto first = [&head](std::string_view name) -> std::string_view {
      const std::string* value = head.headers.find(name);
      return value != nullptr ? std::string_view(*value) : std::string_view();
    };
    authority = first("host");
    user_agent = first("user-agent");
    request_id = first("x-request-id");
    if (request_id.empty()) request_id = first("traceparent");
  }
};

// What a front end gathers about the request it serves, when its worker has an observer.
struct RequestTally {
  std::chrono::steady_clock::time_point started{};
  std::chrono::system_clock::time_point wall_started{};
  std::uint64_t body_bytes_received = 0;
  std::uint64_t bytes_sent = 0;

  void start() noexcept {
    started = std::chrono::steady_clock::now();
    wall_started = std::chrono::system_clock::now();
    body_bytes_received = 0;
    bytes_sent = 0;
  }

  // The record of the request, timed up to now; `provenance` may be null.
  RequestRecord record(Protocol protocol, const boost::asio::ip::tcp::endpoint* client,
                       unsigned status, const Provenance* provenance,
                       bool complete) const noexcept {
    RequestRecord r;
    r.protocol = protocol;
    r.client = client;
    r.provenance = provenance;
    r.status = status;
    r.body_bytes_received = body_bytes_received;
    r.bytes_sent = bytes_sent;
    r.started_at = wall_started;
    r.duration = std::chrono::steady_clock::now() - started;
    r.complete = complete;
    return r;
  }
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void request_finished(const RequestRecord& record) noexcept = 0;
  // A front end starts or stops serving a connection in `protocol`.
  virtual void connection_opened(Protocol protocol) noexcept = 0;
  virtual void connection_closed(Protocol protocol) noexcept = 0;
  // A TLS handshake has ended: `completed` false when it failed or ran out of time;
  // `resumed` when it resumed an earlier session.
  virtual void tls_handshake_finished(bool /*completed*/, bool /*resumed*/) noexcept {}
};

}  // namespace stavora::http
