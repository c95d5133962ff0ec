#include "client/send_failure.h"

#include "common/utf8.h"
#include "http/failure_kinds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace stavora::client {

namespace {

// glibc declares either the GNU strerror_r (returns the message) or the POSIX one (fills
// the buffer and returns a status), depending on feature macros; both are accepted here so
// the text does not depend on how the translation unit was compiled.
[[maybe_unused]] const char* strerror_message(char* message, const char*) { return message; }
[[maybe_unused]] const char* strerror_message(int status, const char* buffer) {
  return status == 0 || buffer[0] != '\0' ? buffer : nullptr;
}

// How one kind of failure reads. `text` is the display text, or its start when the kind
// carries something (a detail text or a nested error), which follows it; in the debug
// text, what the kind carries follows `debug_name` in parentheses.
struct Row {
  std::string_view text;
  std::string_view debug_name;
  bool has_detail = false;  // nested errors: whether the detail text follows
};

// The nested errors, one row per kind in the order of the kind's enumerators.
constexpr Row url_rows[] = {
    {"Missing URL scheme", "MissingScheme"},
    {"Unknown URL scheme", "UnknownScheme"},
    {"Missing host name", "MissingHost"},
    {"URL parse error: ", "HttpError", true},
};
constexpr Row connect_rows[] = {
    {"SSL is not supported", "SslIsNotSupported"},
    {"Failed resolving hostname: ", "Resolver", true},
    {"No DNS records found for the input", "NoRecords"},
    {"", "H2", true},
    {"Timeout while establishing connection", "Timeout"},
    {"Internal error: connector has been disconnected", "Disconnected"},
    {"Connector received `Connect` method with unresolved host", "Unresolved"},
    {"", "Io", true},
};
constexpr Row parse_rows[] = {
    {"invalid method specified", "Method"},
    {"URI error: ", "Uri", true},
    {"invalid HTTP version specified", "Version"},
    {"invalid Header provided", "Header"},
    {"message head is too large", "TooLarge"},
    {"message is incomplete", "Incomplete"},
    {"invalid status provided", "Status"},
    {"timeout", "Timeout"},
    {"I/O error: ", "Io", true},
    {"UTF-8 error: ", "Utf8", true},
};
static_assert(std::size(url_rows) == static_cast<std::size_t>(UrlError::Kind::parse) + 1);
static_assert(std::size(connect_rows) == static_cast<std::size_t>(ConnectError::Kind::io) + 1);
static_assert(std::size(parse_rows) == static_cast<std::size_t>(ParseError::Kind::utf8) + 1);

const Row& row_of(const UrlError& e) noexcept { return url_rows[static_cast<std::size_t>(e.kind)]; }
const Row& row_of(const ConnectError& e) noexcept { return connect_rows[static_cast<std::size_t>(e.kind)]; }
const Row& row_of(const ParseError& e) noexcept { return parse_rows[static_cast<std::size_t>(e.kind)]; }

// The send failures themselves, one row per kind, with the status of the answer.
struct KindRow {
  Row row;
  unsigned status;
};

constexpr KindRow kind_row(const failure::InvalidUrl&) noexcept { return {{"Invalid URL: ", "Url"}, 500}; }
// Only a connect time-out is a gateway time-out.
constexpr KindRow kind_row(const failure::Connect& f) noexcept {
  return {{"Failed to connect to host: ", "Connect"}, f.error.kind == ConnectError::Kind::timeout ? 504u : 400u};
}
constexpr KindRow kind_row(const failure::Send&) noexcept { return {{"", "Send"}, 500}; }
constexpr KindRow kind_row(const failure::Parse&) noexcept { return {{"", "Response"}, 500}; }
constexpr KindRow kind_row(const failure::Http&) noexcept { return {{"", "Http"}, 500}; }
constexpr KindRow kind_row(const failure::Http2&) noexcept { return {{"", "H2"}, 500}; }
constexpr KindRow kind_row(const failure::Timeout&) noexcept {
  return {{"Timeout while waiting for response", "Timeout"}, 500};
}
constexpr KindRow kind_row(const failure::TunnelNotSupported&) noexcept {
  return {{"Tunnels are not supported for http2 connection", "TunnelNotSupported"}, 500};
}
constexpr KindRow kind_row(const failure::Body&) noexcept { return {{"", "Body"}, 500}; }
// A custom failure shows its quoted detail first: see carried_display.
constexpr KindRow kind_row(const failure::Custom&) noexcept { return {{"", "Custom"}, 500}; }

// The parts one after the other, in one allocation.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(parts), ...);
  return out;
}

template <class NestedError>
std::string nested_display(const NestedError& e) {
  const Row& row = row_of(e);
  return row.has_detail ? concat(row.text, e.detail) : std::string(row.text);
}

template <class NestedError>
std::string nested_debug(const NestedError& e) {
  const Row& row = row_of(e);
  return row.has_detail ? concat(row.debug_name, "(", common::debug_quoted(e.detail), ")")
                        : std::string(row.debug_name);
}

// What follows the row's text in the display text: the nested error's own text, the
// detail, or nothing.
template <class Kind>
std::string carried_display(const Kind& kind) {
  if constexpr (std::is_same_v<Kind, failure::Custom>) {
    return concat(common::debug_quoted(kind.custom_detail), ": ", kind.detail);
  } else if constexpr (requires { kind.error; }) {
    return nested_display(kind.error);
  } else if constexpr (requires { kind.detail; }) {
    return kind.detail;
  } else {
    return {};
  }
}

// What follows the debug name in the debug text.
template <class Kind>
std::string carried_debug(const Kind& kind) {
  if constexpr (std::is_same_v<Kind, failure::Custom>) {
    return concat("(", common::debug_quoted(kind.detail), ", ", common::debug_quoted(kind.custom_detail), ")");
  } else if constexpr (requires { kind.error; }) {
    return concat("(", nested_debug(kind.error), ")");
  } else if constexpr (requires { kind.detail; }) {
    return concat("(", common::debug_quoted(kind.detail), ")");
  } else {
    return {};
  }
}

}  // namespace

std::string display_text(const UrlError& e) { return nested_display(e); }
std::string display_text(const ConnectError& e) { return nested_display(e); }
std::string display_text(const ParseError& e) { return nested_display(e); }

std::string display_text(const SendFailure& f) {
  return std::visit([](const auto& kind) { return concat(kind_row(kind).row.text, carried_display(kind)); }, f);
}

std::string debug_text(const SendFailure& f) {
  return std::visit([](const auto& kind) { return concat(kind_row(kind).row.debug_name, carried_debug(kind)); }, f);
}

std::string_view kind_name(const SendFailure& f) noexcept {
  // In the order of the kinds in SendFailure.
  static constexpr std::string_view names[] = {
      "invalid_url", "connect", "send", "parse", "http", "http2", "timeout",
      "tunnel_not_supported", "body", "custom"};
  static_assert(std::size(names) == std::variant_size_v<SendFailure>);
  static_assert(std::ranges::all_of(names, http::is_failure_kind), "a failure kind the counters do not list");
  return names[f.index()];
}

unsigned status_code(const SendFailure& f) noexcept {
  return std::visit([](const auto& kind) { return kind_row(kind).status; }, f);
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
