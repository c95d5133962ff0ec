// The HTTP/1.1 client a worker forwards through: checks the target, takes a slot and a
// pooled or new connection, sends the request, reads the response head, follows redirects,
// all within one request time-out. The body is left to stream afterwards.
//
// Threads: one client per worker, used only on that worker's thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/connection_pool.h"
#include "client/send_failure.h"
#include "client/upstream_response.h"
#include "client/upstream_url.h"
#include "common/task.h"
#include "http/deadline_timers.h"
#include "http/header_list.h"

namespace stavora::client {

// One request as the client sends it.
struct ClientRequest {
  std::string method;
  std::string url;  // read by the client unless `parsed_url` is set
  // The target's parts, when whoever built the request knew them without reading `url`.
  std::optional<UpstreamUrl> parsed_url;
  http::HeaderList headers;  // lower-case names; `host`, `date` and `content-length` are the client's own
  std::string body;
  // A fault found while the request was built (a header value that cannot be sent); it ends
  // the send before anything else is checked.
  std::optional<SendFailure> failure;
};

class HttpClient {
 public:
  // `deadlines`: the worker's, which outlive the client.
  // `gauges`: where the worker counts its upstream connections; none when nothing watches.
  HttpClient(common::Executor executor, boost::asio::thread_pool& resolver_pool,
             http::DeadlineTimers& deadlines,
             std::shared_ptr<metrics::UpstreamGauges> gauges = nullptr);

  common::Task<std::expected<UpstreamResponse, SendFailure>> send(ClientRequest request);

  const ConnectionPool& pool() const noexcept { return pool_; }

 private:
  // The request time-out of one send: what waits is aborted through `cancel` when it
  // expires at `at`, and a loop that never waits (heads that keep arriving) looks at `at`.
  struct Expiry {
    boost::asio::cancellation_slot cancel;
    http::Clock::time_point at;
  };

  // Entered only when the first answer is a redirect, so that the common path runs one
  // coroutine fewer.
  common::Task<std::expected<UpstreamResponse, SendFailure>> follow_redirects(
      ClientRequest& request, UpstreamUrl url, UpstreamResponse redirect, Expiry expiry);
  common::Task<std::expected<UpstreamResponse, SendFailure>> exchange(
      const ClientRequest& request, const UpstreamUrl& url, Expiry expiry);
  common::Task<std::expected<std::unique_ptr<UpstreamConnection>, SendFailure>> connect(
      const UpstreamUrl& url, boost::asio::cancellation_slot cancel);

  common::Executor executor_;
  boost::asio::thread_pool& resolver_pool_;
  ConnectionPool pool_;
};

// The request head on the wire.
void write_request_head(std::string& out, const ClientRequest& request, const UpstreamUrl& url,
                        std::string_view date);

}  // namespace stavora::client
