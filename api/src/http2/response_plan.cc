#include "http2/response_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/ascii.h"
#include "http/header_list.h"

namespace stavora::http2 {

namespace {

bool is_bodiless(unsigned status) { return status == 100 || status == 102 || status == 204; }

// The content-length the body itself gives, if any.
std::optional<std::uint64_t> length_from_body(const http::Response& response, bool bodiless) {
  if (const auto* stream = std::get_if<http::StreamedBody>(&response.body)) {
    // Whatever the status, a stream's own word on its length is passed on: an answer to
    // HEAD, a 304 or a 204 tells the length its upstream named.
    return *stream ? (*stream)->announced_length() : std::nullopt;
  }
  if (bodiless) return std::nullopt;
  const auto* fixed = std::get_if<std::string>(&response.body);
  return fixed ? fixed->size() : 0;
}

// Room for the decimal digits of the status and of the content-length.
constexpr std::size_t number_room = std::numeric_limits<unsigned>::digits10 + 1 +
                                    std::numeric_limits<std::uint64_t>::digits10 + 1;

std::size_t texts_room(const http::HeaderList& headers, std::string_view date) {
  std::size_t room = number_room + date.size();
  for (const auto& field : headers) room += field.name.size() + field.value.size();
  return room;
}

// Appends `text` to the plan's texts, within the room set aside.
std::string_view keep(ResponsePlan& plan, std::string_view text) {
  const std::size_t start = plan.texts.size();
  plan.texts.insert(plan.texts.end(), text.begin(), text.end());
  return {plan.texts.data() + start, text.size()};
}

template <class Number>
std::string_view keep_number(ResponsePlan& plan, Number value) {
  char digits[std::numeric_limits<Number>::digits10 + 1];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return keep(plan, {digits, end});
}

std::string_view keep_lowered(ResponsePlan& plan, std::string_view name) {
  const std::size_t start = plan.texts.size();
  plan.texts.resize(start + name.size());
  char* const lowered = plan.texts.data() + start;
  std::transform(name.begin(), name.end(), lowered, [](char c) { return common::to_lower(c); });
  return {lowered, name.size()};
}

}  // namespace

ResponsePlan plan_response(const http::Response& response, bool head_request,
                           std::string_view date) {
  ResponsePlan plan;
  plan.fields.reserve(response.headers.size() + 3);
  const bool streamed = std::holds_alternative<http::StreamedBody>(response.body);
  const auto* fixed = std::get_if<std::string>(&response.body);
  plan.texts.reserve(texts_room(response.headers, date));
  plan.fields.push_back({":status", keep_number(plan, response.status)});

  const bool bodiless = is_bodiless(response.status);
  if (const auto length = length_from_body(response, bodiless)) {
    plan.fields.push_back({"content-length", keep_number(plan, *length)});
  }
  bool has_date = false;
  for (const auto& field : response.headers) {
    switch (http::known_field(field.name)) {
      // Fields that describe the HTTP/1.x connection, which HTTP/2 forbids.
      case http::KnownField::connection:
      case http::KnownField::keep_alive:
      case http::KnownField::proxy_connection:
      case http::KnownField::transfer_encoding:
      case http::KnownField::upgrade:
        continue;
      // The body gives the length, above.
      case http::KnownField::content_length:
        continue;
      case http::KnownField::date:
        has_date = true;
        break;
      case http::KnownField::other:
        // "te", which HTTP/2 allows a request to carry only as "te: trailers", is
        // connection-scoped in a response and never relayed.
        if (http::iequals(field.name, "te")) continue;
        break;
    }
    plan.fields.push_back({keep_lowered(plan, field.name), keep(plan, field.value)});
  }
  if (!has_date) plan.fields.push_back({"date", keep(plan, date)});

  if (bodiless || head_request) {
    plan.body = BodyKind::none;
  } else if (streamed) {
    plan.body = BodyKind::streamed;
  } else {
    plan.body = fixed && !fixed->empty() ? BodyKind::fixed : BodyKind::none;
  }
  return plan;
}

}  // namespace stavora::http2
