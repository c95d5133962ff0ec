#include "client/send_failure.h"

#include "common/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace stavora::client {

namespace {

// glibc declares either the GNU strerror_r (returns the message) or the POSIX one (fills
// the buffer and returns a status), depending on feature macros; both are accepted here so
// the text does not depend on how the translation unit was compiled.
[[maybe_unused]] const char* strerror_message(char* message, const char*) { return message; }
[[maybe_unused]] const char* strerror_message(int status, const char* buffer) {
  return status == 0 || buffer[0] != '\0' ? buffer : nullptr;
}

std::string_view parse_prefix(ParseError::Kind kind) noexcept {
  switch (kind) {
    case ParseError::Kind::uri: return "URI error: ";
    case ParseError::Kind::io: return "I/O error: ";
    case ParseError::Kind::utf8: return "UTF-8 error: ";
    default: return {};
  }
}


}  // namespace

std::string display_text(const UrlError& e) {
  switch (e.kind) {
    case UrlError::Kind::missing_scheme: return "Missing URL scheme";
    case UrlError::Kind::unknown_scheme: return "Unknown URL scheme";
    case UrlError::Kind::missing_host: return "Missing host name";
    case UrlError::Kind::parse: return "URL parse error: " + e.detail;
  }
  return e.detail;
}

std::string display_text(const ConnectError& e) {
  switch (e.kind) {
    case ConnectError::Kind::ssl_not_supported: return "SSL is not supported";
    case ConnectError::Kind::resolve: return "Failed resolving hostname: " + e.detail;
    case ConnectError::Kind::no_dns_records: return "No DNS records found for the input";
    case ConnectError::Kind::http2: return e.detail;
    case ConnectError::Kind::timeout: return "Timeout while establishing connection";
    case ConnectError::Kind::disconnected: return "Internal error: connector has been disconnected";
    case ConnectError::Kind::unresolved_host:
      return "Connector received `Connect` method with unresolved host";
    case ConnectError::Kind::io: return e.detail;
  }
  return e.detail;
}

std::string display_text(const ParseError& e) {
  switch (e.kind) {
    case ParseError::Kind::method: return "invalid method specified";
    case ParseError::Kind::version: return "invalid HTTP version specified";
    case ParseError::Kind::header: return "invalid Header provided";
    case ParseError::Kind::too_large: return "message head is too large";
    case ParseError::Kind::incomplete: return "message is incomplete";
    case ParseError::Kind::status: return "invalid status provided";
    case ParseError::Kind::timeout: return "timeout";
    case ParseError::Kind::uri:
    case ParseError::Kind::io:
    case ParseError::Kind::utf8: return std::string(parse_prefix(e.kind)) + e.detail;
  }
  return e.detail;
}

std::string display_text(const SendFailure& f) {
  using Kind = SendFailure::Kind;
  switch (f.kind) {
    case Kind::invalid_url: return "Invalid URL: " + display_text(f.url);
    case Kind::connect: return "Failed to connect to host: " + display_text(f.connect);
    case Kind::parse: return display_text(f.parse);
    case Kind::timeout: return "Timeout while waiting for response";
    case Kind::tunnel_not_supported: return "Tunnels are not supported for http2 connection";
    case Kind::custom: return common::debug_quoted(f.custom_detail) + ": " + f.detail;
    case Kind::send:
    case Kind::http:
    case Kind::http2:
    case Kind::body: return f.detail;
  }
  return f.detail;
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  const char* message = strerror_message(strerror_r(code, buffer, sizeof buffer), buffer);
  std::string text = message != nullptr ? message : "Unknown error " + std::to_string(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

}  // namespace stavora::client
