/*
 * Builds the head of an HTTP/1.x response as text appended to the caller's string. The framing is
 * chosen first, from the status, the kind of body and the request's version; it then limits
 * whether the connection may persist and selects the framing field. The response's own fields are
 * filtered on the way, and the returned plan tells the caller how to send the body.
 */
#include "http1/response_head.h"

#include "http/status_reason.h"

namespace stavora::http1 {

namespace {

bool is_bodiless(unsigned status) { return status == 100 || status == 101 || status == 102 || status == 204; }

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

BodyFraming framing_for(const http::Response& response, unsigned request_version) {
  // Tested before the body type, so even a streamed body gets no framing under these statuses.
  if (is_bodiless(response.status) || response.status == 304) return BodyFraming::none;
  if (std::holds_alternative<http::StreamedBody>(response.body)) {
    return request_version >= 11 ? BodyFraming::chunked : BodyFraming::until_close;
  }
  return BodyFraming::content_length;
}

}  // namespace

HeadPlan write_response_head(std::string& out, const http::Response& response,
                             unsigned request_version, bool keep_alive_allowed,
                             std::string_view date, bool say_close) {
  HeadPlan plan;
  plan.framing = framing_for(response, request_version);
  // Only the close marks the end of an until_close body, so the connection cannot persist whatever
  // the caller allows.
  plan.keep_alive = keep_alive_allowed && plan.framing != BodyFraming::until_close;

  out.append("HTTP/1.1 ");
  if (response.status >= 100 && response.status <= 999) {
    // For 404 the digits are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4; the array has no
    // terminator, hence the explicit size below.
    const char code[4] = {static_cast<char>('0' + response.status / 100),
                          static_cast<char>('0' + response.status / 10 % 10),
                          static_cast<char>('0' + response.status % 10), ' '};
    out.append(code, sizeof code);
  } else {
    out.append(std::to_string(response.status));
    out.push_back(' ');
  }
  out.append(http::status_reason(response.status));
  out.append("\r\n");

  // A 304 carries the upstream's framing fields as they were; every other status gets
  // framing of the server's own.
  const bool relay_framing = response.status == 304;
  bool has_date = false;
  for (const auto& field : response.headers) {
    switch (http::known_field(field.name)) {
      case http::KnownField::connection:
        // Skips the field, whereas a break leaves only the switch and goes on to write it.
        continue;
      case http::KnownField::content_length:
      case http::KnownField::transfer_encoding:
        if (!relay_framing) continue;
        break;
      case http::KnownField::date:
        has_date = true;
        break;
      default:
        break;
    }
    append_field(out, field.name, field.value);
  }

  switch (plan.framing) {
    case BodyFraming::content_length: {
      const auto* fixed = std::get_if<std::string>(&response.body);
      append_field(out, "content-length", fixed ? std::to_string(fixed->size()) : "0");
      break;
    }
    case BodyFraming::chunked:
      append_field(out, "transfer-encoding", "chunked");
      break;
    case BodyFraming::none:
    case BodyFraming::until_close:
      break;
  }
  if (!has_date) append_field(out, "date", date);
  // HTTP/1.1 connections persist by default, so closing must be announced; on HTTP/1.0 keeping
  // open must be.
  if (!plan.keep_alive && (request_version >= 11 || say_close)) {
    append_field(out, "connection", "close");
  }
  if (plan.keep_alive && request_version < 11) append_field(out, "connection", "keep-alive");
  out.append("\r\n");
  return plan;
}

}  // namespace stavora::http1
