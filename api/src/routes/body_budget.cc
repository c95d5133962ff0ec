/*
 * Moves one body's holding up or down, keeping the worker's total, the connection's total and the
 * share's own count in step.
 */
#include "routes/body_budget.h"

#include "http/limits.h"

namespace stavora::routes {

bool BodyBudget::Share::resize(std::size_t bytes) noexcept {
  if (bytes > held_) {
    const std::size_t more = bytes - held_;
    // Compared by subtraction, since adding a huge `more` to used_ could wrap and pass.
    if (more > budget_.limit_ - budget_.used_) return false;
    if (more > limits::request_body_bytes_per_connection - connection_.body_bytes) return false;
  }
  budget_.used_ = budget_.used_ - held_ + bytes;
  connection_.body_bytes = connection_.body_bytes - held_ + bytes;
  held_ = bytes;
  return true;
}

}  // namespace stavora::routes
