/*
 * Builds the answers for refused request bodies, each pairing a status and text for the client
 * with a failure kind recorded in the response's provenance.
 */
#include "routes/body_rejection.h"

#include <string>

#include "http/limits.h"

namespace stavora::routes {

http::Response body_too_large_response() {
  http::Response response = http::Response::plain_text(
      413, "Request body is larger than " + std::to_string(limits::max_request_body_bytes) +
               " bytes");
  response.provenance.failure = body_too_large_kind;
  return response;
}

http::Response body_undecodable_response() {
  http::Response response = http::Response::plain_text(400, "Request body could not be decoded");
  response.provenance.failure = body_undecodable_kind;
  return response;
}

http::Response bodies_busy_response() {
  http::Response response = http::Response::plain_text(
      503, "Too many request bodies are being received; try again later");
  response.headers.add("retry-after", "1");
  response.provenance.failure = bodies_busy_kind;
  return response;
}

// Every result but too_large becomes the 400, even ok, so callers must rule out ok first, as
// collect_body does.
http::Response body_rejection_response(BodyDecoder::Result result) {
  return result == BodyDecoder::Result::too_large ? body_too_large_response() : body_undecodable_response();
}

}  // namespace stavora::routes
