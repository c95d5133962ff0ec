#include "routes/body_rejection.h"

#include <string>

#include "http/limits.h"

namespace stavora::routes {

namespace {

// A plain-text answer of known size; the front end frames it with its content-length.
http::Response text_response(unsigned status, std::string text) {
  http::Response response = http::Response::empty(status);
  response.headers.add("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

}  // namespace

http::Response body_too_large_response() {
  return text_response(413, "Request body is larger than " +
                                std::to_string(limits::max_request_body_bytes) + " bytes");
}

http::Response body_undecodable_response() {
  return text_response(400, "Request body could not be decoded");
}

http::Response bodies_busy_response() {
  http::Response response =
      text_response(503, "Too many request bodies are being received; try again later");
  response.headers.add("retry-after", "1");
  return response;
}

http::Response body_rejection_response(BodyDecoder::Result result) {
  return result == BodyDecoder::Result::too_large ? body_too_large_response() : body_undecodable_response();
}

}  // namespace stavora::routes
