#include "routes/application.h"

namespace stavora::routes {

boost::asio::awaitable<http::Response> Application::handle(const http::RequestHead&,
                                                           http::RequestBody&) {
  co_return http::Response::empty(404);
}

}  // namespace stavora::routes
