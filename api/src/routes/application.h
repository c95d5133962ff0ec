// One worker's application, the request handler both front ends call: the route table,
// the bodies being collected and the HTTP client that forwards. Each worker builds its own
// and uses it only on its own thread, so nothing here is locked.
#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "client/http_client.h"
#include "common/task.h"
#include "http/request_body.h"
#include "http/request_handler.h"
#include "http/request_head.h"
#include "http/response.h"
#include "metrics/worker_counters.h"
#include "routes/body_budget.h"
#include "routes/route_table.h"
#include "routes/upstream_bases.h"

namespace stavora::routes {

class Application final : public http::RequestHandler {
 public:
  // `deadlines`: the worker's one timer owner, which outlives the application.
  // `upstream_gauges`: where the worker counts its upstream connections; none when nothing
  // watches.
  Application(common::Executor executor, boost::asio::thread_pool& runtime,
              http::DeadlineTimers& deadlines,
              std::shared_ptr<metrics::UpstreamGauges> upstream_gauges = nullptr);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The response to one request: forwarded when a route takes it, otherwise 404 with an
  // empty body (never 405).
  common::Task<http::Response> handle(const http::RequestHead& head,
                                                http::RequestBody& body) override;

 private:
  client::HttpClient client_;
  BodyBudget body_budget_;
  UpstreamBases upstream_bases_;
};

}  // namespace stavora::routes
