// The memory that the request bodies being collected on one worker hold together: their
// decoded bytes and their decoders' state. Bodies are collected whole before they are
// forwarded, so many slow or compressed bodies at once could otherwise hold the process's
// memory; a body whose share cannot be covered is refused instead (503).
//
// Threads: one budget per worker application, used only on the worker's thread.
#pragma once

#include <cstddef>

#include "http/connection_shares.h"

namespace stavora::routes {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) noexcept : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What one body holds of the budget; given back when the share is destroyed.
  class Share {
   public:
    // `connection`: the shares of the connection the body arrives on, which outlive it.
    Share(BodyBudget& budget, http::ConnectionShares& connection) noexcept
        : budget_(budget), connection_(connection) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      budget_.used_ -= held_;
      connection_.body_bytes -= held_;
    }

    // Holds `bytes` from now on. False, holding what it held before, when the budget or
    // the connection's share of it cannot cover that much.
    bool resize(std::size_t bytes) noexcept;

   private:
    BodyBudget& budget_;
    http::ConnectionShares& connection_;
    std::size_t held_ = 0;
  };

  std::size_t used() const noexcept { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace stavora::routes
