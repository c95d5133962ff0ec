// Why the HTTP client could not obtain a response head from an upstream: one of ten kinds,
// three of them with a nested error of their own, each kind holding only what it carries.
// Every failure renders as a display text (the body of the answer to the client), a debug
// text (for diagnostics) and the status of that answer, all read from one table in
// send_failure.cc.
#pragma once

#include <string>
#include <variant>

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

// The kinds of send failure.
//
// Reserved: this client, speaking HTTP/1.1 with a request time-out over the whole send,
// builds no Http2, TunnelNotSupported, Body or Custom failure, no connect error of kind
// http2, timeout, disconnected or unresolved_host (a connect that runs out of time is the
// request's Timeout), and no head error of kind method, uri, timeout or utf8. They keep
// their renderings so that each stays one fixed text and status.
namespace failure {
struct InvalidUrl { UrlError error; };
struct Connect { ConnectError error; };
struct Send { std::string detail; };   // writing the request: the I/O error's text
struct Parse { ParseError error; };    // reading the response head
struct Http { std::string detail; };   // the HTTP layer's text
struct Http2 { std::string detail; };  // the HTTP/2 layer's text
struct Timeout {};                     // the request time-out expired
struct TunnelNotSupported {};
struct Body { std::string detail; };   // the body error's text
struct Custom {
  std::string detail;         // the error's text
  std::string custom_detail;  // the detail's debug text
};
}  // namespace failure

using SendFailure = std::variant<failure::InvalidUrl, failure::Connect, failure::Send, failure::Parse,
                                 failure::Http, failure::Http2, failure::Timeout,
                                 failure::TunnelNotSupported, failure::Body, failure::Custom>;

// The display text of each failure, nested texts appended.
std::string display_text(const UrlError& e);
std::string display_text(const ConnectError& e);
std::string display_text(const ParseError& e);
std::string display_text(const SendFailure& f);

// The failure's kinds and texts as a diagnostic shows them: "Connect(Io(\"...\"))".
std::string debug_text(const SendFailure& f);

// The failure's kind as one word ("connect", "timeout", ...), for counters and logs.
std::string_view kind_name(const SendFailure& f) noexcept;

// The status of the answer to the client: 504 for a connect time-out, 400 for any other
// connect failure, 500 for everything else.
unsigned status_code(const SendFailure& f) noexcept;

// An operating-system error as the client reports it: the system's message for the
// number, then " (os error N)".
std::string os_error_text(int code);

}  // namespace stavora::client
