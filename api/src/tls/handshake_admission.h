// Handshake admission of one worker of the TLS server instance: at most 256 TLS handshakes
// in progress at once; connections beyond that wait, in arrival order, until one of the
// handshakes in progress ends. Nothing is rejected.
//
// Threads: one admission per worker event loop (an Asio service of that loop), used only
// on the worker's thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace stavora::tls {

class HandshakeAdmission final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit HandshakeAdmission(boost::asio::io_context& context);

  // The admission of the worker that runs `context`.
  static HandshakeAdmission& of(boost::asio::io_context& context);

  // Runs `begin` now when a handshake may start, otherwise (posted to the worker's loop)
  // once one has ended. Every handshake begun this way must call `leave` once when it ends.
  void enter(std::function<void()> begin);
  void leave();

  std::size_t in_progress() const noexcept { return in_progress_; }
  std::size_t waiting() const noexcept { return waiting_.size(); }

 private:
  // The worker's loop is ending: connections still waiting are dropped.
  void shutdown() override;

  boost::asio::io_context& context_;
  std::size_t in_progress_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace stavora::tls
