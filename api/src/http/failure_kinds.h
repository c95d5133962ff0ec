// The closed set of failure kinds a request can end with (`Provenance::failure`), as the
// counters and the access log name them. The counters export every kind from start-up, so
// a kind that some part of the program reports must be listed here: a new kind is one more
// line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace stavora::http {

inline constexpr std::array<std::string_view, 15> failure_kinds = {
    // Sending to the upstream, in the order of the HTTP client's failure kinds.
    "invalid_url", "connect", "send", "parse", "http", "http2", "timeout",
    "tunnel_not_supported", "body", "custom",
    // The request body, refused or broken off before it was forwarded.
    "body_too_large", "body_undecodable", "bodies_busy", "body_broken",
    // The client left before its response was complete.
    "client_closed",
};

// The kind's index in `failure_kinds`, or `failure_kinds.size()` for a name not listed.
constexpr std::size_t failure_kind_index(std::string_view kind) noexcept {
  return static_cast<std::size_t>(std::find(failure_kinds.begin(), failure_kinds.end(), kind) -
                                  failure_kinds.begin());
}

constexpr bool is_failure_kind(std::string_view kind) noexcept {
  return failure_kind_index(kind) < failure_kinds.size();
}

}  // namespace stavora::http
