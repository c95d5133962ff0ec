#include "client/upstream_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace stavora::client {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

SendFailure url_failure(UrlError::Kind kind, std::string detail = {}) {
  return SendFailure::invalid_url(UrlError{kind, std::move(detail)});
}

}  // namespace

std::expected<UpstreamUrl, SendFailure> parse_upstream_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return std::unexpected(SendFailure::with_detail(
        SendFailure::Kind::http, "invalid uri: " + parsed.error().message()));
  }
  const boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    return std::unexpected(url_failure(UrlError::Kind::missing_host));
  }
  if (!url.has_scheme()) return std::unexpected(url_failure(UrlError::Kind::missing_scheme));

  UpstreamUrl result;
  result.scheme = lower(url.scheme());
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
      return std::unexpected(
          SendFailure::with_detail(SendFailure::Kind::http, "invalid uri: invalid port"));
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
  return from.scheme != to.scheme || lower(from.host) != lower(to.host) ||
         from.explicit_port != to.explicit_port || (from.explicit_port && from.port != to.port);
}

std::string host_field(const UpstreamUrl& url) {
  if (!url.explicit_port || url.port == 80 || url.port == 443) return url.host;
  return url.host + ":" + std::to_string(url.port);
}

}  // namespace stavora::client
