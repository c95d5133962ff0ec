#include "proxy_relay/into_http_response.h"

#include <vector>

namespace stavora::proxy_relay {

http::Response IntoHttpResponse::into_http_response(client::UpstreamResponse upstream) {
  http::Response response;
  response.status = upstream.status;
  response.provenance.upstream_head = upstream.head_wait;
  // Framing and connection-scoped fields are relayed too; each front end decides which of
  // them reach the wire. The body stream itself tells the length the upstream announced. The values of a repeated name travel together, in arrival order.
  if (!upstream.headers.has_repeated_names()) {
    response.headers = std::move(upstream.headers);
    response.body = std::move(upstream.body);
    return response;
  }
  const auto& fields = upstream.headers;
  std::vector<bool> copied(fields.size(), false);
  std::size_t i = 0;
  for (auto it = fields.begin(); it != fields.end(); ++it, ++i) {
    if (copied[i]) continue;
    std::size_t j = i;
    for (auto same = it; same != fields.end(); ++same, ++j) {
      if (!copied[j] && same->name == it->name) {
        response.headers.add(same->name, same->value);
        copied[j] = true;
      }
    }
  }
  response.body = std::move(upstream.body);
  return response;
}

}  // namespace stavora::proxy_relay
