// What the libnghttp2 engine (nghttp2_codec) remembers of the client's streams that
// libnghttp2 no longer holds (it keeps no closed streams), so that DATA and HEADERS frames on them are answered as the stream
// states of RFC 9113 require: ignored on a stream this server has reset (frames may still
// be in flight), a connection error STREAM_CLOSED on a stream that closed otherwise, and a
// connection error PROTOCOL_ERROR for HEADERS that would open a stream numbered below one
// already opened. What it remembers is bounded; past that it judges the stricter way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http2/frame_scanner.h"

namespace stavora::http2 {

class StreamHistory {
 public:
  enum class Verdict {
    pass,            // nghttp2 deals with the frame
    stream_closed,   // connection error STREAM_CLOSED
    protocol_error,  // connection error PROTOCOL_ERROR
  };

  // True when `head` needs the session's current state to be judged: a DATA or HEADERS
  // frame on a client stream that may have been opened before. A HEADERS frame that
  // opens a new stream is noted here.
  bool needs_judging(const FrameHead& head);

  // Judges a frame for which needs_judging() held, once nghttp2 has seen every frame before
  // it; `open` tells whether nghttp2 still holds the stream.
  Verdict judge(const FrameHead& head, bool open) const;

  // This server has sent RST_STREAM on the stream.
  void reset_sent(std::uint32_t stream_id);

 private:
  struct Gap {
    std::uint32_t first;
    std::uint32_t last;
  };

  bool was_reset(std::uint32_t stream_id) const;
  bool never_opened(std::uint32_t stream_id) const;

  std::uint32_t highest_opened_ = 0;
  std::vector<std::uint32_t> resets_;  // a ring once full
  std::size_t next_reset_ = 0;
  std::vector<Gap> gaps_;  // oldest first
};

}  // namespace stavora::http2
