#include "proxy_relay/send_request_error.h"

#include "common/utf8.h"

#include <cstdio>
#include <string_view>

namespace stavora::proxy_relay {

namespace {

using client::ConnectError;
using client::ParseError;
using client::SendFailure;
using client::UrlError;


std::string with_text(std::string_view name, std::string_view text) {
  return std::string(name) + "(" + common::debug_quoted(text) + ")";
}

std::string debug_of(const UrlError& e) {
  switch (e.kind) {
    case UrlError::Kind::missing_scheme: return "MissingScheme";
    case UrlError::Kind::unknown_scheme: return "UnknownScheme";
    case UrlError::Kind::missing_host: return "MissingHost";
    case UrlError::Kind::parse: return with_text("HttpError", e.detail);
  }
  return "Unknown";
}

std::string debug_of(const ConnectError& e) {
  switch (e.kind) {
    case ConnectError::Kind::ssl_not_supported: return "SslIsNotSupported";
    case ConnectError::Kind::resolve: return with_text("Resolver", e.detail);
    case ConnectError::Kind::no_dns_records: return "NoRecords";
    case ConnectError::Kind::http2: return with_text("H2", e.detail);
    case ConnectError::Kind::timeout: return "Timeout";
    case ConnectError::Kind::disconnected: return "Disconnected";
    case ConnectError::Kind::unresolved_host: return "Unresolved";
    case ConnectError::Kind::io: return with_text("Io", e.detail);
  }
  return "Unknown";
}

std::string debug_of(const ParseError& e) {
  switch (e.kind) {
    case ParseError::Kind::method: return "Method";
    case ParseError::Kind::uri: return with_text("Uri", e.detail);
    case ParseError::Kind::version: return "Version";
    case ParseError::Kind::header: return "Header";
    case ParseError::Kind::too_large: return "TooLarge";
    case ParseError::Kind::incomplete: return "Incomplete";
    case ParseError::Kind::status: return "Status";
    case ParseError::Kind::timeout: return "Timeout";
    case ParseError::Kind::io: return with_text("Io", e.detail);
    case ParseError::Kind::utf8: return with_text("Utf8", e.detail);
  }
  return "Unknown";
}

std::string debug_of(const SendFailure& f) {
  switch (f.kind) {
    case SendFailure::Kind::invalid_url: return "Url(" + debug_of(f.url) + ")";
    case SendFailure::Kind::connect: return "Connect(" + debug_of(f.connect) + ")";
    case SendFailure::Kind::send: return with_text("Send", f.detail);
    case SendFailure::Kind::parse: return "Response(" + debug_of(f.parse) + ")";
    case SendFailure::Kind::http: return with_text("Http", f.detail);
    case SendFailure::Kind::http2: return with_text("H2", f.detail);
    case SendFailure::Kind::timeout: return "Timeout";
    case SendFailure::Kind::tunnel_not_supported: return "TunnelNotSupported";
    case SendFailure::Kind::body: return with_text("Body", f.detail);
    case SendFailure::Kind::custom:
      return "Custom(" + common::debug_quoted(f.detail) + ", " + common::debug_quoted(f.custom_detail) + ")";
  }
  return "Unknown";
}

}  // namespace

unsigned SendRequestError::status_code() const noexcept {
  if (failure_.kind != SendFailure::Kind::connect) return 500;
  return failure_.connect.kind == ConnectError::Kind::timeout ? 504 : 400;
}

http::Response SendRequestError::error_response() const {
  return http::Response::plain_text(status_code(), display());
}

std::string SendRequestError::display() const { return client::display_text(failure_); }

std::string SendRequestError::debug() const { return "SendRequestError(" + debug_of(failure_) + ")"; }

}  // namespace stavora::proxy_relay
