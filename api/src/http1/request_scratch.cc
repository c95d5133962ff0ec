#include "http1/request_scratch.h"

#include "http/limits.h"

namespace stavora::http1 {

namespace {
// Enough for the requests a worker usually has in process at once; a burst beyond it
// allocates, and the surplus is freed when it ends.
constexpr std::size_t pool_capacity = 32;
// The input buffer of a pooled scratch: one read of a usual request head.
constexpr std::size_t kept_input_bytes = 1024;
constexpr std::size_t kept_output_bytes = 1024;
constexpr std::size_t kept_head_bytes = 4096;

// What the head's strings hold, at least: the sizes of what the last request put there.
std::size_t head_bytes(const http::RequestHead& head) {
  std::size_t bytes = head.method.capacity() + head.target.capacity();
  for (const auto& field : head.headers) bytes += field.name.size() + field.value.size();
  return bytes;
}
}  // namespace

std::unique_ptr<RequestScratch> ScratchPool::take() {
  ++lent_;
  if (kept_.empty()) return std::make_unique<RequestScratch>();
  auto scratch = std::move(kept_.back());
  kept_.pop_back();
  return scratch;
}

void ScratchPool::give_back(std::unique_ptr<RequestScratch> scratch) {
  if (!scratch) return;
  --lent_;
  if (kept_.size() >= pool_capacity) return;
  scratch->input.clear();
  if (scratch->input.capacity() > kept_input_bytes) scratch->input.shrink_to_fit();
  if (scratch->output.capacity() > kept_output_bytes) std::string().swap(scratch->output);
  if (head_bytes(scratch->head) > kept_head_bytes) {
    scratch->head = http::RequestHead();
  } else {
    scratch->head.headers.clear();
  }
  kept_.push_back(std::move(scratch));
}

bool ScratchPool::may_keep_between_requests(const RequestScratch& scratch) const noexcept {
  return lent_ <= limits::max_request_scratch_lent_per_worker &&
         scratch.output.capacity() <= kept_output_bytes && head_bytes(scratch.head) <= kept_head_bytes;
}

}  // namespace stavora::http1
