// A response as the application hands it to a front end: status, header fields in the
// order they are written, and a body that is empty, of known size, or a stream.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "http/body_stream.h"
#include "http/header_list.h"

namespace stavora::http {

using StreamedBody = std::unique_ptr<BodyStream>;

struct Response {
  unsigned status = 200;
  HeaderList headers;
  // monostate: no body at all (written with content-length: 0);
  // std::string: a body of known size; StreamedBody: a stream that may announce its length.
  std::variant<std::monostate, std::string, StreamedBody> body;

  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }

  // A one-line answer in plain text, of known size so that the front end frames it with
  // its length.
  static Response plain_text(unsigned status, std::string text) {
    Response r = empty(status);
    r.headers.add("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
  }
};

}  // namespace stavora::http
