// Why the HTTP client could not obtain a response head from an upstream: ten kinds, three
// of them with a nested error of their own. Each renders as a fixed display text.
#pragma once

#include <string>

namespace stavora::client {

struct UrlError {
  enum class Kind { missing_scheme, unknown_scheme, missing_host, parse };
  Kind kind;
  std::string detail;  // parse: the URL parser's text
};

struct ConnectError {
  enum class Kind {
    ssl_not_supported,
    resolve,          // detail: the resolver's text
    no_dns_records,
    http2,            // detail: the HTTP/2 layer's text
    timeout,
    disconnected,
    unresolved_host,
    io,               // detail: the I/O error's text
  };
  Kind kind;
  std::string detail;
};

struct ParseError {
  enum class Kind { method, uri, version, header, too_large, incomplete, status, timeout, io, utf8 };
  Kind kind;
  std::string detail;  // uri, io, utf8: the nested text
};

struct SendFailure {
  enum class Kind {
    invalid_url,           // url
    connect,               // connect
    send,                  // detail: the I/O error's text
    parse,                 // parse
    http,                  // detail: the HTTP layer's text
    http2,                 // detail: the HTTP/2 layer's text
    timeout,
    tunnel_not_supported,
    body,                  // detail: the body error's text
    custom,                // detail: the error's text; custom_detail: the detail's debug text
  };
  Kind kind;
  UrlError url{};
  ConnectError connect{};
  ParseError parse{};
  std::string detail;
  std::string custom_detail;

  static SendFailure invalid_url(UrlError e) { return {Kind::invalid_url, std::move(e), {}, {}, {}, {}}; }
  static SendFailure connect_failed(ConnectError e) { return {Kind::connect, {}, std::move(e), {}, {}, {}}; }
  static SendFailure parse_failed(ParseError e) { return {Kind::parse, {}, {}, std::move(e), {}, {}}; }
  static SendFailure with_detail(Kind k, std::string d) { return {k, {}, {}, {}, std::move(d), {}}; }
  static SendFailure timed_out() { return {Kind::timeout, {}, {}, {}, {}, {}}; }
};

// The display text of each failure, nested texts appended.
std::string display_text(const UrlError& e);
std::string display_text(const ConnectError& e);
std::string display_text(const ParseError& e);
std::string display_text(const SendFailure& f);

// An operating-system error as the client reports it: the system's message for the
// number, then " (os error N)".
std::string os_error_text(int code);

}  // namespace stavora::client
