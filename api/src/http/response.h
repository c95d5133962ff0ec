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
};

}  // namespace stavora::http
