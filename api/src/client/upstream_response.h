// An upstream's answer once its head has been read: status, header fields in arrival order
// (names in lower case), and the body still to come as a pull stream that owns the
// upstream connection until it ends.
#pragma once

#include <chrono>

#include "http/body_stream.h"
#include "http/header_list.h"
#include "http/response.h"

namespace stavora::client {

struct UpstreamResponse {
  unsigned status = 0;
  http::HeaderList headers;
  http::StreamedBody body;
  // From the start of sending the request until its response head had been read.
  std::chrono::steady_clock::duration head_wait{};
};

}  // namespace stavora::client
