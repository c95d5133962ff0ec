#include "tls/handshake_admission.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "http/limits.h"

namespace stavora::tls {

boost::asio::execution_context::id HandshakeAdmission::id;

HandshakeAdmission::HandshakeAdmission(boost::asio::io_context& context)
    : boost::asio::execution_context::service(context), context_(context) {}

HandshakeAdmission& HandshakeAdmission::of(boost::asio::io_context& context) {
  return boost::asio::use_service<HandshakeAdmission>(context);
}

void HandshakeAdmission::enter(std::function<void()> begin) {
  if (in_progress_ < limits::max_handshakes_per_worker) {
    ++in_progress_;
    begin();
  } else {
    waiting_.push_back(std::move(begin));
  }
}

void HandshakeAdmission::leave() {
  if (in_progress_ > 0) --in_progress_;
  if (waiting_.empty()) return;
  // The slot passes on at once; the waiting connection starts from the loop, not from
  // inside the end of the handshake that freed it.
  ++in_progress_;
  boost::asio::post(context_, std::move(waiting_.front()));
  waiting_.pop_front();
}

void HandshakeAdmission::shutdown() {
  std::deque<std::function<void()>> dropped;
  dropped.swap(waiting_);
}

}  // namespace stavora::tls
