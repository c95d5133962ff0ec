// Writes the frames this server sends (RFC 9113 section 6) into the caller's buffer, each in
// one pass: the caller makes room for the size the matching *_size function gives, and each
// write returns the bytes it wrote. A response's HEADERS frame is encoded in place, its field
// block written by the HPACK encoder right after the frame head and split into CONTINUATION
// frames where it passes the peer's SETTINGS_MAX_FRAME_SIZE; DATA is split at that size too.
// The writer checks nothing the caller decides: stream ids, window increments and how much
// data flow control allows are the session's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http2/frame.h"
#include "http2/hpack_encoder.h"
#include "http2/response_plan.h"

namespace stavora::http2 {

class FrameWriter {
 public:
  static constexpr std::size_t settings_ack_size = frame_head_size;
  static constexpr std::size_t ping_size = frame_head_size + 8;
  static constexpr std::size_t rst_stream_size = frame_head_size + 4;
  static constexpr std::size_t window_update_size = frame_head_size + 4;
  static constexpr std::size_t settings_size(std::size_t count) {
    return frame_head_size + 6 * count;
  }
  static constexpr std::size_t goaway_size(std::size_t debug_size) {
    return frame_head_size + 8 + debug_size;
  }

  // The peer's SETTINGS_MAX_FRAME_SIZE, as the frame reader took it (16384 to 2^24 - 1).
  void set_peer_max_frame_size(std::uint32_t size) noexcept;
  std::uint32_t peer_max_frame_size() const noexcept { return peer_max_frame_size_; }

  static std::size_t write_settings(std::span<const Setting> settings,
                                    std::span<std::uint8_t> out) noexcept;
  static std::size_t write_settings_ack(std::span<std::uint8_t> out) noexcept;
  static std::size_t write_ping(std::span<const std::uint8_t, 8> data, bool ack,
                                std::span<std::uint8_t> out) noexcept;
  static std::size_t write_goaway(std::uint32_t last_stream_id, ErrorCode code,
                                  std::string_view debug, std::span<std::uint8_t> out) noexcept;
  static std::size_t write_rst_stream(std::uint32_t stream_id, ErrorCode code,
                                      std::span<std::uint8_t> out) noexcept;
  // `increment`: 1 to 2^31 - 1; stream 0 is the connection's window.
  static std::size_t write_window_update(std::uint32_t stream_id, std::uint32_t increment,
                                         std::span<std::uint8_t> out) noexcept;

  // The most bytes write_headers() can write for `fields`.
  std::size_t max_headers_size(std::span<const PlannedField> fields) const noexcept;
  // A HEADERS frame, and CONTINUATION frames where the block needs them, carrying the block
  // `encoder` makes of `fields`; END_STREAM when `end_stream`.
  std::size_t write_headers(std::uint32_t stream_id, bool end_stream,
                            std::span<const PlannedField> fields, HpackEncoder& encoder,
                            std::span<std::uint8_t> out) const noexcept;

  // The bytes write_data() writes for `data_size` bytes of data.
  std::size_t data_size(std::size_t data_size) const noexcept;
  // DATA frames carrying `data`, END_STREAM on the last when `end_stream`; one empty frame
  // for no data.
  std::size_t write_data(std::uint32_t stream_id, std::span<const std::uint8_t> data,
                         bool end_stream, std::span<std::uint8_t> out) const noexcept;
  // The head of one DATA frame of `length` bytes (at most the peer's maximum frame size),
  // for data sent from where it lies, in a gathered write.
  static std::size_t write_data_head(std::uint32_t stream_id, std::uint32_t length,
                                     bool end_stream, std::span<std::uint8_t> out) noexcept;

 private:
  std::uint32_t peer_max_frame_size_ = default_max_frame_size;
};

}  // namespace stavora::http2
