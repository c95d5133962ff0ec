// An upstream's answer once its head has been read: status, header fields in arrival order
// (names in lower case), and the body still to come as a pull stream that owns the
// upstream connection until it ends.
#pragma once

#include "http/body_stream.h"
#include "http/header_list.h"
#include "http/response.h"

namespace stavora::client {

struct UpstreamResponse {
  unsigned status = 0;
  http::HeaderList headers;
  http::StreamedBody body;
};

}  // namespace stavora::client
