/*
 * Turns target URL text into an origin and a request path, and works out where redirects lead.
 * parse_upstream_url tries the table lookups of parse_plain_url first and hands whatever that
 * declines to Boost.URL, so a declined plain read is not yet an error. Both readers fill an
 * UpstreamOrigin and then share it as const. redirect_target returns only text, whose scheme and
 * host are judged once it is parsed in turn.
 */
#include "client/upstream_url.h"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/ascii.h"

namespace stavora::client {

namespace {

SendFailure url_failure(UrlError::Kind kind, std::string detail = {}) {
  return failure::InvalidUrl{{kind, std::move(detail)}};
}

// Character classes of the plain-URL reader, one table lookup per character.
enum CharClass : unsigned char { host_char = 1, path_char = 2 };

constexpr std::array<unsigned char, 256> char_classes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = common::is_alnum(static_cast<char>(c));
    if (alnum || c == '.' || c == '-') table[c] |= host_char;
    // RFC 3986 pchar and "/".
    if (alnum || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
                     std::string_view::npos) {
      table[c] |= path_char;
    }
  }
  return table;
}();

// Without the cast, a negative char would index outside the table.
bool is_host_char(char c) { return char_classes[static_cast<unsigned char>(c)] & host_char; }
bool is_path_char(char c) { return char_classes[static_cast<unsigned char>(c)] & path_char; }

}  // namespace

std::optional<UpstreamUrl> parse_plain_url(std::string_view text) {
  std::string_view scheme;
  if (text.starts_with("http://")) {
    scheme = "http";
  } else if (text.starts_with("ws://")) {
    scheme = "ws";
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme.size() + 3);
  const std::size_t path_start = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = rest.substr(path_start);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !std::ranges::all_of(host, is_host_char)) return std::nullopt;
  std::uint16_t port_number = 80;
  const bool explicit_port = colon != std::string_view::npos;
  if (explicit_port) {
    const std::string_view port = authority.substr(colon + 1);
    // Five digits keep the value at 99999 or below, so it cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (char c : port) {
      if (!common::is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    port_number = static_cast<std::uint16_t>(value);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both hex digits must lie inside the path: "/a%2" has size 4 and "%" at index 2, so 4 >= 4
      // declines it before a read past the end.
      if (i + 2 >= path.size() || !common::is_hex_digit(path[i + 1]) || !common::is_hex_digit(path[i + 2])) return std::nullopt;
      i += 2;
    } else if (!is_path_char(path[i])) {
      return std::nullopt;
    }
  }
  auto origin = std::make_shared<UpstreamOrigin>();
  origin->scheme = scheme;
  origin->host = host;
  origin->host_address = host;
  origin->port = port_number;
  origin->explicit_port = explicit_port;
  origin->authority = authority;
  return UpstreamUrl{std::move(origin), std::string(path)};
}

std::expected<UpstreamUrl, SendFailure> parse_upstream_url(std::string_view text) {
  if (auto plain = parse_plain_url(text)) {
    // Added here because parse_plain_url leaves the path empty, so that a base URL can still be
    // extended.
    if (plain->path_and_query.empty()) plain->path_and_query.push_back('/');
    return std::move(*plain);
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return std::unexpected(failure::Http{"invalid uri: " + parsed.error().message()});
  }
  const boost::urls::url_view url = *parsed;
  // Tested before the scheme: "example.com/x" parses as a relative path and reports a missing
  // host, "//example.com/x" a missing scheme.
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(url_failure(UrlError::Kind::missing_host));
  }
  if (!url.has_scheme()) return std::unexpected(url_failure(UrlError::Kind::missing_scheme));

  auto origin = std::make_shared<UpstreamOrigin>();
  origin->scheme = common::to_lower(url.scheme());
  if (origin->scheme != "http" && origin->scheme != "https" && origin->scheme != "ws" &&
      origin->scheme != "wss") {
    return std::unexpected(url_failure(UrlError::Kind::unknown_scheme));
  }
  origin->host = url.encoded_host_and_port().substr(0, url.encoded_host().size());
  origin->host_address = url.host_address();
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned long value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned long>(c - '0');
    // A long digit string can wrap the unsigned sum, so the length is tested as well as the value.
    if (port.empty() || port.size() > 5 || value > 65535) {
      return std::unexpected(failure::Http{"invalid uri: invalid port"});
    }
    origin->port = static_cast<std::uint16_t>(value);
    origin->explicit_port = true;
  } else {
    origin->port = (origin->scheme == "https" || origin->scheme == "wss") ? 443 : 80;
  }
  // User information is left out, so it enters neither the pool key nor a redirect built on this
  // authority.
  origin->authority = url.encoded_host_and_port();
  UpstreamUrl result{std::move(origin), std::string(url.encoded_path())};
  if (result.path_and_query.empty()) result.path_and_query = "/";
  if (url.has_query()) {
    result.path_and_query += '?';
    result.path_and_query += url.encoded_query();
  }
  return result;
}

std::expected<std::string, SendFailure> redirect_target(const UpstreamUrl& previous,
                                                        std::string_view location) {
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed) {
    return std::unexpected(url_failure(UrlError::Kind::parse, parsed.error().message()));
  }
  const UpstreamOrigin& from = *previous.origin;
  if (parsed->has_scheme()) return std::string(location);
  // Must come before the "/" test below, which would take the new host for a path.
  if (location.starts_with("//")) return from.scheme + ":" + std::string(location);
  std::string target = from.scheme + "://" + from.authority;
  if (!location.starts_with("/")) target += '/';
  target += location;
  return target;
}

bool changes_origin(const UpstreamUrl& from_url, const UpstreamUrl& to_url) {
  const UpstreamOrigin& from = *from_url.origin;
  const UpstreamOrigin& to = *to_url.origin;
  return from.scheme != to.scheme || common::to_lower(from.host) != common::to_lower(to.host) ||
         from.explicit_port != to.explicit_port || (from.explicit_port && from.port != to.port);
}

}  // namespace stavora::client
