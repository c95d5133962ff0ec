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

bool is_host_char(char c) { return char_classes[static_cast<unsigned char>(c)] & host_char; }
bool is_path_char(char c) { return char_classes[static_cast<unsigned char>(c)] & path_char; }

// The form nearly every target has: "http://" or "ws://", a host name or IPv4 address with
// an optional port, and a path of plain or escaped characters, with no query, fragment or
// user information. Read without the general parser; anything else goes to it.
std::optional<UpstreamUrl> parse_simple(std::string_view text) {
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
  UpstreamUrl url;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (char c : port) {
      if (!common::is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
    url.explicit_port = true;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !common::is_hex_digit(path[i + 1]) || !common::is_hex_digit(path[i + 2])) return std::nullopt;
      i += 2;
    } else if (!is_path_char(path[i])) {
      return std::nullopt;
    }
  }
  url.scheme = scheme;
  url.host = host;
  url.host_address = host;
  url.authority = authority;
  url.path_and_query = path.empty() ? std::string_view("/") : path;
  return url;
}

}  // namespace

std::expected<UpstreamUrl, SendFailure> parse_upstream_url(std::string_view text) {
  if (auto simple = parse_simple(text)) return std::move(*simple);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return std::unexpected(failure::Http{"invalid uri: " + parsed.error().message()});
  }
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(url_failure(UrlError::Kind::missing_host));
  }
  if (!url.has_scheme()) return std::unexpected(url_failure(UrlError::Kind::missing_scheme));

  UpstreamUrl result;
  result.scheme = common::to_lower(url.scheme());
  if (result.scheme != "http" && result.scheme != "https" && result.scheme != "ws" &&
      result.scheme != "wss") {
    return std::unexpected(url_failure(UrlError::Kind::unknown_scheme));
  }
  result.host = url.encoded_host_and_port().substr(0, url.encoded_host().size());
  result.host_address = url.host_address();
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned long value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned long>(c - '0');
    if (port.empty() || port.size() > 5 || value > 65535) {
      return std::unexpected(failure::Http{"invalid uri: invalid port"});
    }
    result.port = static_cast<std::uint16_t>(value);
    result.explicit_port = true;
  } else {
    result.port = (result.scheme == "https" || result.scheme == "wss") ? 443 : 80;
  }
  result.authority = url.encoded_host_and_port();
  result.path_and_query = url.encoded_path();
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
  if (parsed->has_scheme()) return std::string(location);
  if (location.starts_with("//")) return previous.scheme + ":" + std::string(location);
  std::string target = previous.scheme + "://" + previous.authority;
  if (!location.starts_with("/")) target += '/';
  target += location;
  return target;
}

bool changes_origin(const UpstreamUrl& from, const UpstreamUrl& to) {
  return from.scheme != to.scheme || common::to_lower(from.host) != common::to_lower(to.host) ||
         from.explicit_port != to.explicit_port || (from.explicit_port && from.port != to.port);
}

}  // namespace stavora::client
