#include "client/send_failure.h"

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

// Characters shown escaped in a debug rendering although they are valid: controls, and
// the invisible format and separator characters that would hide in a log line.
bool is_unprintable(std::uint32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// Length of the well-formed UTF-8 sequence at the start of s and its code point, or 0.
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

std::string_view parse_prefix(ParseError::Kind kind) noexcept {
  switch (kind) {
    case ParseError::Kind::uri: return "URI error: ";
    case ParseError::Kind::io: return "I/O error: ";
    case ParseError::Kind::utf8: return "UTF-8 error: ";
    default: return {};
  }
}

// The detail of a custom failure as a debug rendering shows a text: in double quotes, with
// quotes, backslashes and invisible characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, cp);
    if (len == 0) {
      // Not UTF-8: the byte itself, so the rendering stays unambiguous.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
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
    case Kind::custom: return debug_quoted(f.custom_detail) + ": " + f.detail;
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
