#include "routes/application.h"

#include <chrono>

#include "common/task.h"
#include "forward/forward.h"
#include "forward/target_url.h"
#include "http/limits.h"
#include "routes/body_collector.h"
#include "routes/route_table.h"

namespace stavora::routes {

Application::Application(common::Executor executor, boost::asio::thread_pool& runtime,
                         http::DeadlineTimers& deadlines,
                         std::shared_ptr<metrics::UpstreamGauges> upstream_gauges)
    : client_(std::move(executor), runtime, deadlines, std::move(upstream_gauges)), body_budget_(limits::request_bodies_per_worker_bytes) {}

namespace {

// A response to a request that a route took: its record names the route's group.
http::Response in_group(http::Response response, const RouteGroup& group) {
  response.provenance.route_group = group.module;
  return response;
}

// The response relayed from the upstream, or made of the failure to obtain one.
http::Response relayed(std::expected<client::UpstreamResponse, client::SendFailure> sent,
                       const RouteGroup& group, std::string upstream_url) {
  auto forwarded = forward::relay(std::move(sent));
  http::Response response =
      forwarded ? std::move(*forwarded) : forwarded.error().error_response();
  response.provenance.upstream_url = std::move(upstream_url);
  return in_group(std::move(response), group);
}

}  // namespace

// The coroutine's frame holds only what lives across its waits (responses are made by the
// plain functions above), so that it stays small enough for Asio to recycle its memory.
common::Task<http::Response> Application::handle(const http::RequestHead& head,
                                                 http::RequestBody& body) {
  const auto match = match_route(head.method, head.path());
  if (!match) co_return http::Response::empty(404);

  forward::UpstreamTarget target = forward::build_upstream_target(
      upstream_bases_.current(*match->group), match->remainder);
  if (target.url.size() > limits::max_upstream_target_bytes) {
    co_return in_group(http::Response::empty(414), *match->group);
  }

  // One coroutine for the whole request: the body collected (unless there is none), then
  // the request forwarded.
  std::string request_body;
  if (!body.empty()) {
    auto collected = co_await collect_body(head, body, body_budget_);
    if (!collected) co_return in_group(std::move(collected.error()), *match->group);
    request_body = std::move(*collected);
  }
  auto sent = co_await forward::forward(target, client_, head, std::move(request_body));
  co_return relayed(std::move(sent), *match->group, std::move(target.url));
}

}  // namespace stavora::routes
