// How an HTTP/1.x response goes on the wire: the status line, which header fields are
// written, and how the body is framed. Pure: the connection supplies the date and writes
// the bytes.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace stavora::http1 {

enum class BodyFraming {
  none,            // no body bytes follow the head
  content_length,  // a body of known size
  chunked,         // a streamed body on HTTP/1.1
  until_close,     // a streamed body on HTTP/1.0: the end of the connection ends it
};

struct HeadPlan {
  BodyFraming framing = BodyFraming::none;
  bool keep_alive = false;  // the connection stays open after this response
};

// Appends the status line and header fields for `response`, answering a request of HTTP
// version `request_version` (10 or 11) whose connection may stay open when
// `keep_alive_allowed`, to `out`. The framing follows the body: a body of known size is sent
// with its content-length, a stream chunked on HTTP/1.1 and until the close on HTTP/1.0,
// whatever length it announces. Framing fields among the header fields are written only on
// a 304, which carries them as the upstream sent them. When `say_close`, a response that
// ends its connection says so with `connection: close` on HTTP/1.0 too (the worker is
// draining, and clients of either version are told alike).
HeadPlan write_response_head(std::string& out, const http::Response& response,
                             unsigned request_version, bool keep_alive_allowed,
                             std::string_view date, bool say_close = false);

}  // namespace stavora::http1
