// Two observers of one worker (its counters and its access log, when both are on), told of
// everything in turn, so that the front ends keep one observer to call.
#pragma once

#include <memory>
#include <utility>

#include "http/request_observer.h"

namespace stavora::http {

class ObserverPair final : public RequestObserver {
 public:
  ObserverPair(std::unique_ptr<RequestObserver> first, std::unique_ptr<RequestObserver> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void request_finished(const RequestRecord& record) noexcept override {
    first_->request_finished(record);
    second_->request_finished(record);
  }
  void connection_opened(Protocol protocol) noexcept override {
    first_->connection_opened(protocol);
    second_->connection_opened(protocol);
  }
  void connection_closed(Protocol protocol) noexcept override {
    first_->connection_closed(protocol);
    second_->connection_closed(protocol);
  }
  void tls_handshake_finished(bool completed, bool resumed) noexcept override {
    first_->tls_handshake_finished(completed, resumed);
    second_->tls_handshake_finished(completed, resumed);
  }

 private:
  std::unique_ptr<RequestObserver> first_;
  std::unique_ptr<RequestObserver> second_;
};

// One observer for what `first` and `second` watch, either of which may be null: the other
// alone, or null when both are.
inline std::unique_ptr<RequestObserver> pair_observers(std::unique_ptr<RequestObserver> first,
                                                       std::unique_ptr<RequestObserver> second) {
  if (!first) return second;
  if (!second) return first;
  return std::make_unique<ObserverPair>(std::move(first), std::move(second));
}

}  // namespace stavora::http
