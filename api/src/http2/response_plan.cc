#include "http2/response_plan.h"

#include <string>

namespace stavora::http2 {

namespace {

using http::iequals;

bool is_bodiless(unsigned status) { return status == 100 || status == 102 || status == 204; }

enum class SpecialField { none, connection_scoped, content_length, date };

// The fields the plan treats apart, among them those that describe the HTTP/1.x connection,
// which HTTP/2 forbids. The length decides which name to compare.
SpecialField special_field(std::string_view name) {
  switch (name.size()) {
    case 4:
      return iequals(name, "date") ? SpecialField::date : SpecialField::none;
    case 7:
      return iequals(name, "upgrade") ? SpecialField::connection_scoped : SpecialField::none;
    case 10:
      return iequals(name, "connection") || iequals(name, "keep-alive")
                 ? SpecialField::connection_scoped
                 : SpecialField::none;
    case 14:
      return iequals(name, "content-length") ? SpecialField::content_length : SpecialField::none;
    case 16:
      return iequals(name, "proxy-connection") ? SpecialField::connection_scoped
                                               : SpecialField::none;
    case 17:
      return iequals(name, "transfer-encoding") ? SpecialField::connection_scoped
                                                : SpecialField::none;
    default:
      return SpecialField::none;
  }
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
    switch (special_field(field.name)) {
      case SpecialField::connection_scoped:
        continue;
      case SpecialField::content_length:
        if (!streamed) continue;
        break;
      case SpecialField::date:
        has_date = true;
        break;
      case SpecialField::none:
        break;
    }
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
