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

common::Task<http::Response> Application::handle(const http::RequestHead& head,
                                                           http::RequestBody& body) {
  const auto match = match_route(head.method, head.path());
  if (!match) co_return http::Response::empty(404);

  forward::UpstreamTarget target = forward::build_upstream_target(
      upstream_bases_.current(*match->group), match->remainder);
  if (target.url.size() > limits::max_upstream_target_bytes) {
    http::Response too_long = http::Response::empty(414);
    too_long.provenance.route_group = match->group->module;
    co_return too_long;
  }

  // One coroutine for the whole request: the body collected (unless there is none), then
  // the request forwarded.
  std::string request_body;
  if (!body.empty()) {
    auto collected = co_await collect_body(head, body, body_budget_);
    if (!collected) {
      collected.error().provenance.route_group = match->group->module;
      co_return std::move(collected.error());
    }
    request_body = std::move(*collected);
  }
  auto forwarded =
      forward::relay(co_await forward::forward(target, client_, head, std::move(request_body)));
  http::Response response =
      forwarded ? std::move(*forwarded) : forwarded.error().error_response();
  response.provenance.route_group = match->group->module;
  response.provenance.upstream_url = std::move(target.url);
  co_return response;
}

}  // namespace stavora::routes
