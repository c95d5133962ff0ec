// The answers for a request body that is not forwarded: larger than the body limit (413)
// or not decodable by its content-encoding (400). The upstream is never contacted for
// such a request.
#pragma once

#include "http/failure_kinds.h"
#include "http/response.h"
#include "routes/body_decoder.h"

namespace stavora::routes {

// The failure kinds these answers report (`Provenance::failure`).
inline constexpr std::string_view body_too_large_kind = "body_too_large";
inline constexpr std::string_view body_undecodable_kind = "body_undecodable";
inline constexpr std::string_view bodies_busy_kind = "bodies_busy";
inline constexpr std::string_view body_broken_kind = "body_broken";
static_assert(http::is_failure_kind(body_too_large_kind) && http::is_failure_kind(body_undecodable_kind) &&
              http::is_failure_kind(bodies_busy_kind) && http::is_failure_kind(body_broken_kind));

// 413, "Request body is larger than 262144 bytes".
http::Response body_too_large_response();
// 400, "Request body could not be decoded".
http::Response body_undecodable_response();
// 503, "Too many request bodies are being received; try again later", with retry-after:
// the worker's memory budget for request bodies is spent.
http::Response bodies_busy_response();
// The answer for a decoder result other than ok.
http::Response body_rejection_response(BodyDecoder::Result result);

}  // namespace stavora::routes
