#include "http/connection_registry.h"

#include <vector>

namespace stavora::http {

ManagedConnection::ManagedConnection(ConnectionTicket ticket) : ticket_(std::move(ticket)) {
  registry().added(*this);
}

void ConnectionRegistry::close_all() {
  // close_now() may end a connection synchronously; collect first, then close.
  std::vector<ManagedConnection*> all;
  for (auto& c : open_) all.push_back(&c);
  for (auto* c : all) c->close_now();
}

}  // namespace stavora::http
