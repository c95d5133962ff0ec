// Where an upstream request goes: the target URL checked the way the client checks it
// before any connection is made, and the targets of redirects.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/send_failure.h"

namespace stavora::client {

// What a URL says about where its upstream is. Read once, it is shared, never changed, by
// every target built on the same base URL.
struct UpstreamOrigin {
  std::string scheme;          // lower case: "http", "https", "ws" or "wss"
  std::string host;            // as written, brackets of an IPv6 literal included
  std::string host_address;    // what to resolve: the host without brackets, decoded
  std::uint16_t port = 80;
  bool explicit_port = false;  // the URL names a port
  std::string authority;       // host[:port] as written; the pool key
};

struct UpstreamUrl {
  std::shared_ptr<const UpstreamOrigin> origin;  // never null in a URL that was read
  std::string path_and_query;  // the request target; "/" when the URL has neither
};

// The form nearly every target has, read without the general parser: "http://" or "ws://",
// a host name or IPv4 address with an optional port, and a path of plain or escaped
// characters, with no query, fragment or user information; nothing for anything else.
// The path is kept as written, empty when there is none. Such a URL followed by a "/" and
// more plain or escaped characters is again of this form, with the same parts and the
// longer path, so a base URL read once serves every target built on it.
std::optional<UpstreamUrl> parse_plain_url(std::string_view text);

// Parses and checks a target URL, in the client's order: a URL that does not parse is an
// HTTP error; then a missing host, a missing scheme and an unknown scheme are invalid
// URLs. A fragment is dropped.
std::expected<UpstreamUrl, SendFailure> parse_upstream_url(std::string_view text);

// The URL a redirect's `location` leads to from `previous`: an absolute URL as it is, one
// beginning with "//" on the previous scheme, anything else as path and query on the
// previous scheme and authority.
std::expected<std::string, SendFailure> redirect_target(const UpstreamUrl& previous,
                                                        std::string_view location);

// Whether two targets differ in scheme, host or explicit port, which ends the right of the
// request's credentials to follow.
bool changes_origin(const UpstreamUrl& from, const UpstreamUrl& to);

}  // namespace stavora::client
