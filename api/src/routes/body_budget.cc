#include "routes/body_budget.h"

namespace stavora::routes {

bool BodyBudget::Share::resize(std::size_t bytes) noexcept {
  if (bytes > held_ && bytes - held_ > budget_.limit_ - budget_.used_) return false;
  budget_.used_ = budget_.used_ - held_ + bytes;
  held_ = bytes;
  return true;
}

}  // namespace stavora::routes
