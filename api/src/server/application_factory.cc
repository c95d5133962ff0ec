#include "server/application_factory.h"

namespace stavora::server {

std::unique_ptr<routes::Application> ApplicationFactory::build(boost::asio::io_context&) const {
  (void)runtime_;
  return std::make_unique<routes::Application>();
}

}  // namespace stavora::server
