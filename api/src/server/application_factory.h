// Builds one worker's application, once, on that worker's thread: its HTTP client and the
// route table. Applications are never shared between workers.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "routes/application.h"

namespace stavora::server {

class ApplicationFactory {
 public:
  // `runtime` serves the blocking helpers of every application (name resolution).
  explicit ApplicationFactory(boost::asio::thread_pool& runtime) : runtime_(runtime) {}

  std::unique_ptr<routes::Application> build(boost::asio::io_context& worker_context) const;

 private:
  boost::asio::thread_pool& runtime_;
};

}  // namespace stavora::server
