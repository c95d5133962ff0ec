// A response as the application hands it to a front end: status, header fields in the
// order they are written, and a body that is empty, of known size, or a stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/body_stream.h"
#include "http/header_list.h"

namespace stavora::http {

using StreamedBody = std::unique_ptr<BodyStream>;

// Where a response came from, for the counters and the access log: the route group that
// took the request (empty when none did), the upstream URL it was sent to (empty when it was
// not sent), the kind of failure when the answer reports one (one of `failure_kinds`), and
// how long the upstream took from the request's sending to its response head, when one
// answered. Never written to the wire.
struct Provenance {
  std::string_view route_group;
  std::string upstream_url;
  std::string_view failure;
  std::optional<std::chrono::steady_clock::duration> upstream_head{};
};

// The failure kind of a request whose client left before its response was complete.
inline constexpr std::string_view client_closed_kind = "client_closed";

struct Response {
  unsigned status = 200;
  HeaderList headers;
  // monostate: no body at all (written with content-length: 0);
  // std::string: a body of known size; StreamedBody: a stream that may announce its length.
  std::variant<std::monostate, std::string, StreamedBody> body;
  Provenance provenance;

  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }

  // A one-line answer in plain text, of known size so that the front end frames it with
  // its length.
  static Response plain_text(unsigned status, std::string text) {
    Response r = empty(status);
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
  }
};

}  // namespace stavora::http
