/*
 * Walks the stream byte counts to find each frame head, skipping the preface and payloads by
 * length and judging nothing. Counters and partial head bytes are kept between calls, so a head
 * may be split across reads.
 */
#include "http2/frame_scanner.h"

#include <algorithm>

namespace stavora::http2 {

FrameScanner::Found FrameScanner::next(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The preface and the payloads are skipped whole.
    if (preface_left_ > 0) {
      const std::size_t n = std::min(preface_left_, bytes.size() - at);
      preface_left_ -= n;
      at += n;
      continue;
    }
    if (payload_left_ > 0) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
      payload_left_ -= n;
      at += n;
      continue;
    }
    head_[head_filled_++] = bytes[at];
    if (head_filled_ < head_size) {
      ++at;
      continue;
    }
    head_filled_ = 0;
    FrameHead head;
    head.length = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
    head.type = head_[3];
    head.flags = head_[4];
    head.stream_id = ((std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
                      (std::uint32_t{head_[7]} << 8) | head_[8]) &
                     0x7fffffffu;
    payload_left_ = head.length;
    // The byte at `at` is already stored, so the next scan must start one past it. A fresh
    // stream's first head ends at index 32: 24 preface bytes, then 9.
    return {at, head};
  }
  return {bytes.size(), std::nullopt};
}

}  // namespace stavora::http2
