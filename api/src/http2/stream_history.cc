/*
 * Compares the stream number of client DATA and HEADERS frames with the highest one opened, and
 * judges those at or below it from two bounded lists: resets sent and ranges skipped.
 * needs_judging() also records openings, so it must see frames in arrival order.
 */
#include "http2/stream_history.h"

#include <algorithm>

#include "http/limits.h"

namespace stavora::http2 {

namespace {

constexpr std::uint8_t data_frame = 0x0;
constexpr std::uint8_t headers_frame = 0x1;

bool is_client_stream(std::uint32_t stream_id) { return stream_id % 2 == 1; }

}  // namespace

bool StreamHistory::needs_judging(const FrameHead& head) {
  if (head.type != data_frame && head.type != headers_frame) return false;
  if (!is_client_stream(head.stream_id)) return false;  // nghttp2 refuses these itself
  if (head.stream_id <= highest_opened_) return true;
  if (head.type == headers_frame) {
    // After stream 5, HEADERS on 11 stores the gap 7 to 9, while HEADERS on 7 stores none.
    if (highest_opened_ + 2 < head.stream_id) {
      if (gaps_.size() == limits::http2_max_remembered_gaps) gaps_.erase(gaps_.begin());
      gaps_.push_back({highest_opened_ + 2, head.stream_id - 2});
    }
    highest_opened_ = head.stream_id;
  }
  // DATA on an idle stream: nghttp2 answers with PROTOCOL_ERROR.
  return false;
}

StreamHistory::Verdict StreamHistory::judge(const FrameHead& head, bool open) const {
  if (open || was_reset(head.stream_id)) return Verdict::pass;
  // DATA on a skipped stream falls through to stream_closed, as does HEADERS once its gap has been
  // dropped.
  if (head.type == headers_frame && never_opened(head.stream_id)) {
    return Verdict::protocol_error;
  }
  return Verdict::stream_closed;
}

void StreamHistory::reset_sent(std::uint32_t stream_id) {
  if (resets_.size() < limits::http2_max_remembered_resets) {
    resets_.push_back(stream_id);
    return;
  }
  // next_reset_ stays 0 while the list grows, so the first entry overwritten is the oldest.
  resets_[next_reset_] = stream_id;
  next_reset_ = (next_reset_ + 1) % limits::http2_max_remembered_resets;
}

bool StreamHistory::was_reset(std::uint32_t stream_id) const {
  return std::find(resets_.begin(), resets_.end(), stream_id) != resets_.end();
}

bool StreamHistory::never_opened(std::uint32_t stream_id) const {
  return std::any_of(gaps_.begin(), gaps_.end(), [stream_id](const Gap& gap) {
    return gap.first <= stream_id && stream_id <= gap.last;
  });
}

}  // namespace stavora::http2
