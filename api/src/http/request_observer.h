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

#include "http/response.h"

namespace stavora::http {

// How a downstream connection speaks: HTTP/1.x on the plain listener, HTTP/1.x over TLS, or
// HTTP/2 (always over TLS).
enum class Protocol : std::uint8_t { http1, http1_tls, http2 };

inline constexpr std::string_view protocol_name(Protocol protocol) noexcept {
  switch (protocol) {
    case Protocol::http1: return "http/1.1";
    case Protocol::http1_tls: return "http/1.1+tls";
    case Protocol::http2: return "h2";
  }
  return "";
}

// One finished request, valid only during the call that reports it.
struct RequestRecord {
  Protocol protocol = Protocol::http1;
  // The client's address, or null when the socket could not tell it.
  const boost::asio::ip::tcp::endpoint* client = nullptr;
  // Empty when the bytes received never made a request head (answered 400, 408, 431, 501).
  std::string_view method;
  std::string_view target;  // as received
  unsigned version = 0;      // 10 or 11 on HTTP/1.x, 20 on HTTP/2; 0 without a head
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
