// Turns an upstream response into the response the downstream client gets: the same
// status, every header pair in order, and the body moved over as the stream it is.
#pragma once

#include "client/upstream_response.h"
#include "http/response.h"

namespace stavora::proxy_relay {

struct IntoHttpResponse {
  static http::Response into_http_response(client::UpstreamResponse upstream);
};

}  // namespace stavora::proxy_relay
