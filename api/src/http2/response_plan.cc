#include "http2/response_plan.h"

#include <string>

namespace stavora::http2 {

namespace {

using http::iequals;

bool is_bodiless(unsigned status) { return status == 100 || status == 102 || status == 204; }

// Fields that describe the HTTP/1.x connection, which HTTP/2 forbids.
bool is_connection_scoped(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "upgrade") ||
         iequals(name, "proxy-connection") || iequals(name, "transfer-encoding");
}

std::string lower_case(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

ResponsePlan plan_response(const http::Response& response, bool head_request,
                           std::string_view date) {
  ResponsePlan plan;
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
    if (is_connection_scoped(field.name)) continue;
    if (!streamed && iequals(field.name, "content-length")) continue;
    if (iequals(field.name, "date")) has_date = true;
    plan.fields.push_back({lower_case(field.name), field.value});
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
