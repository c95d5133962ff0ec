#include "http2/response_plan.h"

#include <string>

#include "common/ascii.h"

namespace stavora::http2 {

namespace {

bool is_bodiless(unsigned status) { return status == 100 || status == 102 || status == 204; }

}  // namespace

ResponsePlan plan_response(const http::Response& response, bool head_request,
                           std::string_view date) {
  ResponsePlan plan;
  plan.fields.reserve(response.headers.size() + 3);
  const bool streamed = std::holds_alternative<http::StreamedBody>(response.body);
  const auto* fixed = std::get_if<std::string>(&response.body);
  plan.fields.push_back({":status", std::to_string(response.status)});

  // Only a relayed (streamed) body keeps the content-length it came with; for a body of
  // known size the size itself is the truth.
  const bool bodiless = is_bodiless(response.status);
  if (!streamed && !bodiless) {
    plan.fields.push_back({"content-length", std::to_string(fixed ? fixed->size() : 0)});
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
      case http::KnownField::content_length:
        if (!streamed) continue;
        break;
      case http::KnownField::date:
        has_date = true;
        break;
      case http::KnownField::other:
        // "te", which HTTP/2 allows a request to carry only as "te: trailers", is
        // connection-scoped in a response and never relayed.
        if (http::iequals(field.name, "te")) continue;
        break;
    }
    plan.fields.push_back({common::to_lower(field.name), field.value});
  }
  if (!has_date) plan.fields.push_back({"date", std::string(date)});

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
