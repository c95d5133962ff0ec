/*
 * Builds one request's log line by appending piece after piece to the caller's string, without
 * state of its own. Client text is first narrowed to a view, such as the path without its query,
 * then cut to a length limit, and only then escaped on its way into the output. Numbers and times
 * are formatted in small stack buffers. An exception while the string grows leaves a partial
 * record behind, so a caller has to discard the string's contents in that case.
 */
#include "main/access_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "common/utf8.h"
#include "http/limits.h"
#include "http/request_head.h"

namespace stavora::main {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void append_padded(std::string& out, unsigned value, int width) {
  char digits[8];
  // Filled from the right, so 7 at width 3 gives "007"; digits beyond the width are lost, and
  // width must not exceed the 8 bytes of the array.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// RFC 3339 in UTC with milliseconds. Computed from the calendar arithmetic of <chrono>
// rather than gmtime_r, which takes the C library's time-zone lock on every call.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, unlike a cast, so the time of day is never negative: one
  // millisecond before the epoch gives 23:59:59.999 of the previous day.
  const auto milliseconds_since = floor<milliseconds>(time);
  const auto day = floor<days>(milliseconds_since);
  const year_month_day date{day};
  const hh_mm_ss clock{milliseconds_since - day};
  append_padded(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_padded(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_padded(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out += '.';
  append_padded(out, static_cast<unsigned>(clock.subseconds().count()), 3);
  out += 'Z';
}

void append_microseconds(std::string& out, std::chrono::steady_clock::duration duration) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // A negative duration becomes 0; cast to unsigned as it is, it would read as an enormous number.
  append_number(out, static_cast<std::uint64_t>(std::max<std::int64_t>(0, us)));
}

void append_unicode_escape(std::string& out, unsigned code) {
  out += "\\u00";
  out += lower_hex[code >> 4];
  out += lower_hex[code & 0xF];
}

// A JSON string, or null when `text` is empty.
void append_string_or_null(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
    return;
  }
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

void append_client(std::string& out, const boost::asio::ip::tcp::endpoint* client) {
  out += ",\"client\":";
  if (client == nullptr || client->port() == 0) {
    out += "null,\"client_port\":null";
    return;
  }
  out += '"';
  const auto address = client->address();
  if (address.is_v4()) {
    // Dotted decimal by hand: the C library's inet_ntop formats through sprintf.
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += '.';
      append_number(out, bytes[i]);
    }
  } else {
    // Zeroed, so a failed conversion appends nothing. Only the 16 address bytes are formatted,
    // which leaves out an IPv6 scope id.
    char text[INET6_ADDRSTRLEN] = {};
    const auto bytes = address.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    out += text;
  }
  out += "\",\"client_port\":";
  append_number(out, client->port());
}

}  // namespace

namespace {

// Printable ASCII other than '"' and '\\': written as it is.
constexpr bool plain_byte(unsigned char byte) noexcept {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escape goes in one append.
    std::size_t run = i;
    while (run < text.size() && plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = common::utf8_sequence_length(text.substr(i));
    // The backslash is itself escaped, so a stray byte 0xFF is written as \\xFF and a JSON reader
    // gets \xFF. Only one byte is skipped, and decoding resumes at the next.
    if (length == 0) {
      out += "\\\\x";
      out += upper_hex[byte >> 4];
      out += upper_hex[byte & 0xF];
      ++i;
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (length == 1) {
          append_unicode_escape(out, byte);  // C0 controls and DEL
        } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));  // C1 controls
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
}

std::string_view path_of(std::string_view target) noexcept {
  // The path as routing sees it; a target of another form ("*"), without its query.
  const std::string_view path = http::RequestHead::path_of(target);
  // Without a '?' the search gives npos, and substr then keeps the whole target.
  return path.empty() ? target.substr(0, target.find('?')) : path;
}

UrlWithoutUserinfo url_without_userinfo(std::string_view url) noexcept {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {url, {}};
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return {url, {}};
  return {url.substr(0, authority), url.substr(at + 1)};
}

void append_access_record(std::string& out, const http::RequestRecord& record) {
  // The limit counts bytes before escaping, so the written field can be longer. A cut may fall
  // inside a multi-byte character, whose remaining bytes are then escaped as invalid.
  const auto kept = [](std::string_view field) {
    return field.substr(0, limits::access_log_max_field_bytes);
  };
  out += "{\"time\":\"";
  append_time(out, record.started_at);
  out += '"';
  append_client(out, record.client);
  out += ",\"protocol\":\"";
  out += http::protocol_name(record.protocol);
  out += "\",\"tls_version\":";
  append_string_or_null(out, record.tls_version);
  out += ",\"method\":";
  append_string_or_null(out, kept(record.method));
  out += ",\"authority\":";
  append_string_or_null(out, kept(record.authority));
  out += ",\"path\":";
  append_string_or_null(out, kept(path_of(record.target)));
  // Stands in when the record has no provenance, so the fields below are read without a check
  // each.
  const http::Provenance none;
  const http::Provenance& provenance = record.provenance ? *record.provenance : none;
  out += ",\"route\":";
  append_string_or_null(out, provenance.route_group);
  out += ",\"upstream\":";
  if (provenance.upstream_url.empty()) {
    out += "null";
  } else {
    const UrlWithoutUserinfo upstream = url_without_userinfo(provenance.upstream_url);
    // Both parts share one limit. This one is cut to it first, so the subtraction below cannot
    // wrap.
    const std::string_view before = kept(upstream.before);
    out += '"';
    append_json_escaped(out, before);
    append_json_escaped(out, upstream.after.substr(
                                 0, limits::access_log_max_field_bytes - before.size()));
    out += '"';
  }
  out += ",\"status\":";
  append_number(out, record.status);
  out += ",\"bytes_received\":";
  append_number(out, record.body_bytes_received);
  out += ",\"bytes_sent\":";
  append_number(out, record.bytes_sent);
  out += ",\"duration_us\":";
  append_microseconds(out, record.duration);
  out += ",\"upstream_head_us\":";
  if (provenance.upstream_head) {
    append_microseconds(out, *provenance.upstream_head);
  } else {
    out += "null";
  }
  out += ",\"failure\":";
  append_string_or_null(out, provenance.failure);
  out += ",\"user_agent\":";
  append_string_or_null(out, kept(record.user_agent));
  out += ",\"request_id\":";
  append_string_or_null(out, kept(record.request_id));
  // The record's only raw line feed, as those inside fields are escaped; AccessLog relies on this
  // when it splits output at line feeds and counts lost records by them.
  out += "}\n";
}

}  // namespace stavora::main
