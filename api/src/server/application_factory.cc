/*
 * Ties each new application to its worker's executor, while all of them share one thread pool.
 */
#include "server/application_factory.h"

namespace stavora::server {

std::unique_ptr<routes::Application> ApplicationFactory::build(
    boost::asio::io_context& worker_context) const {
  return std::make_unique<routes::Application>(worker_context.get_executor(), runtime_);
}

}  // namespace stavora::server
