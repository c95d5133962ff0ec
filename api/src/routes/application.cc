#include "routes/application.h"

#include "forward/forward.h"
#include "forward/target_url.h"
#include "http/limits.h"
#include "routes/body_collector.h"
#include "routes/route_table.h"

namespace stavora::routes {

Application::Application(boost::asio::any_io_executor executor, boost::asio::thread_pool& runtime)
    : client_(std::move(executor), runtime), body_budget_(limits::request_bodies_per_worker_bytes) {}

boost::asio::awaitable<http::Response> Application::handle(const http::RequestHead& head,
                                                           http::RequestBody& body) {
  const auto match = match_route(head.method, head.path());
  if (!match) co_return http::Response::empty(404);

  auto collected = co_await collect_body(head, body, body_budget_);
  if (!collected) co_return std::move(collected.error());

  const std::string target =
      forward::build_target_url(base_url(*match->group), match->remainder);
  auto forwarded = co_await forward::forward(target, client_, head, std::move(*collected));
  if (!forwarded) co_return forwarded.error().error_response();
  co_return std::move(*forwarded);
}

}  // namespace stavora::routes
