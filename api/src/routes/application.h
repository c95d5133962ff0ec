// One worker's application: everything a request needs once its head has been read. Each
// worker builds its own through the application factory and uses it only on its own
// thread, so nothing here is locked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response.h"

namespace stavora::routes {

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The response to one request; requests that no route takes get 404 with an empty body.
  boost::asio::awaitable<http::Response> handle(const http::RequestHead& head,
                                                http::RequestBody& body);
};

}  // namespace stavora::routes
