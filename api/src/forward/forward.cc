/*
 * Turns a matched request into an upstream request, hands it to the client, and turns the client's
 * outcome into a response or an error. Sending and relaying are separate steps: the caller awaits
 * the first and passes its result to the second.
 */
#include "forward/forward.h"

#include "common/task.h"
#include "proxy_relay/into_http_response.h"

namespace stavora::forward {

namespace {

// A value may hold horizontal tabs and bytes from 0x20 to 0xFF, DEL excepted.
bool is_sendable_value(std::string_view value) {
  // The bytes are read as unsigned: as negative chars, those from 0x80 up would fail the test
  // against 0x20.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

client::ClientRequest build_upstream_request(const UpstreamTarget& target,
                                             const http::RequestHead& head, std::string body) {
  client::ClientRequest request;
  request.method = head.method;
  request.parsed_url = target.parts();
  if (!request.parsed_url) request.url = target.url;
  request.body = std::move(body);
  for (std::string_view name : forwarded_fields) {
    const std::string* value = head.headers.find(name);
    if (value == nullptr) continue;
    // The first bad value sets the failure, and the request is still returned with it. The test
    // comes before content-length is skipped, so a bad value there counts too.
    if (!is_sendable_value(*value) && !request.failure) {
      request.failure = client::failure::Http{"failed to parse header value"};
    }
    if (name == "content-length") continue;
    // Room for all the copied fields at once, taken only when there is one to copy.
    if (request.headers.empty()) request.headers.reserve(std::size(forwarded_fields) - 1);
    request.headers.add(name, *value);
  }
  return request;
}

common::Task<std::expected<client::UpstreamResponse, client::SendFailure>> forward(
    const UpstreamTarget& target, client::HttpClient& client, const http::RequestHead& head,
    std::string body) {
  // The request is built during this call, not when the returned task is awaited.
  return client.send(build_upstream_request(target, head, std::move(body)));
}

std::expected<http::Response, proxy_relay::SendRequestError> relay(
    std::expected<client::UpstreamResponse, client::SendFailure> sent) {
  if (!sent) return std::unexpected(proxy_relay::SendRequestError(std::move(sent.error())));
  return proxy_relay::IntoHttpResponse::into_http_response(std::move(*sent));
}

}  // namespace stavora::forward
