#include "http/connection_registry.h"

#include <vector>

namespace stavora::http {

ManagedConnection::ManagedConnection(ConnectionTicket ticket)
    : ticket_(std::move(ticket)), registry_(ticket_.registry()) {
  registry_.added(*this);
}

ManagedConnection::~ManagedConnection() { registry_.removed(*this); }

void ConnectionRegistry::close_all() {
  // close_now() may end a connection synchronously; collect first, then close.
  std::vector<ManagedConnection*> all;
  for (auto& c : open_) all.push_back(&c);
  for (auto* c : all) c->close_now();
}

void ConnectionRegistry::drain_all(std::function<void()> on_empty) {
  if (draining_) return;
  draining_ = true;
  on_drained_ = std::move(on_empty);
  // begin_drain() may close a connection synchronously, as close_now() may.
  std::vector<ManagedConnection*> all;
  for (auto& c : open_) all.push_back(&c);
  for (auto* c : all) c->begin_drain();
}

void ConnectionRegistry::removed(ManagedConnection& c) {
  c.unlink();
  if (draining_ && open_.empty() && on_drained_) on_drained_();
}

}  // namespace stavora::http
