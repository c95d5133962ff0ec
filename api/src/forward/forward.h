// `forward`: one matched request becomes one upstream request with the same method, the
// target URL, the first values of four request fields and the collected body; its outcome
// is the upstream's response, relayed, or the failure to obtain one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "common/task.h"
#include "forward/target_url.h"
#include "http/request_head.h"
#include "http/response.h"
#include "proxy_relay/send_request_error.h"

namespace stavora::forward {

// The request fields that reach the upstream, in the order they are copied. The copied
// content-length never reaches the wire; the client writes the real length.
inline constexpr std::string_view forwarded_fields[] = {"accept", "authorization", "content-type",
                                                        "content-length"};

// The upstream request for a matched request (pure, so the field selection is testable).
// The target goes as its parts when it has them, otherwise as its text for the client to
// read.
client::ClientRequest build_upstream_request(const UpstreamTarget& target,
                                             const http::RequestHead& head, std::string body);

// Sends the upstream request; `relay` makes the response of what comes back. (A plain
// function: the caller's coroutine awaits the client's own, with no frame in between.)
common::Task<std::expected<client::UpstreamResponse, client::SendFailure>> forward(
    const UpstreamTarget& target, client::HttpClient& client, const http::RequestHead& head,
    std::string body);

// The upstream's response relayed, or the failure to obtain one.
std::expected<http::Response, proxy_relay::SendRequestError> relay(
    std::expected<client::UpstreamResponse, client::SendFailure> sent);

}  // namespace stavora::forward
