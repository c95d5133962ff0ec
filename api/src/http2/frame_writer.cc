/*
 * Serializes HTTP/2 frames into a caller's buffer. The writers put down a 9-byte head through
 * write_head() and then any payload at the pointer it returns; write_headers() alone encodes its
 * payload first and fills in the heads afterwards. The only state is the peer's maximum frame
 * size, which decides how header blocks and data are split. No writer checks the buffer's length,
 * so its size must be worked out beforehand, with the same maximum in force.
 */
#include "http2/frame_writer.h"

#include <algorithm>
#include <cstring>

namespace stavora::http2 {

namespace {

std::uint8_t* write_u32(std::uint8_t* out, std::uint32_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
  return out + 4;
}

// `length` counts the payload only and takes 24 bits: 16384 is written as 00 40 00. The top bit of
// the stream id is reserved and sent as zero.
std::uint8_t* write_head(std::uint8_t* out, std::size_t length, FrameType type,
                         std::uint8_t flags, std::uint32_t stream_id) noexcept {
  out[0] = static_cast<std::uint8_t>(length >> 16);
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length);
  out[3] = static_cast<std::uint8_t>(type);
  out[4] = flags;
  return write_u32(out + 5, stream_id & 0x7fffffff);
}

// Frames of at most `max` bytes for `size` bytes; one for none.
std::size_t frames_for(std::size_t size, std::size_t max) noexcept {
  // Rounds up: with `max` 16384, 16384 bytes take one frame and 16385 take two. `max` must not be
  // zero.
  return size == 0 ? 1 : (size + max - 1) / max;
}

}  // namespace

// The lower bound also keeps the maximum above zero, which the division in frames_for() and the
// loop in write_data() rely on.
void FrameWriter::set_peer_max_frame_size(std::uint32_t size) noexcept {
  peer_max_frame_size_ = std::clamp(size, default_max_frame_size, largest_max_frame_size);
}

std::size_t FrameWriter::write_settings(std::span<const Setting> settings,
                                        std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_head(out.data(), 6 * settings.size(), FrameType::settings, 0, 0);
  for (const Setting& setting : settings) {
    const auto id = static_cast<std::uint16_t>(setting.id);
    *at++ = static_cast<std::uint8_t>(id >> 8);
    *at++ = static_cast<std::uint8_t>(id);
    at = write_u32(at, setting.value);
  }
  return settings_size(settings.size());
}

std::size_t FrameWriter::write_settings_ack(std::span<std::uint8_t> out) noexcept {
  write_head(out.data(), 0, FrameType::settings, frame_flag::ack, 0);
  return settings_ack_size;
}

std::size_t FrameWriter::write_ping(std::span<const std::uint8_t, 8> data, bool ack,
                                    std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_head(out.data(), 8, FrameType::ping, ack ? frame_flag::ack : 0, 0);
  std::memcpy(at, data.data(), 8);
  return ping_size;
}

std::size_t FrameWriter::write_goaway(std::uint32_t last_stream_id, ErrorCode code,
                                      std::string_view debug,
                                      std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_head(out.data(), 8 + debug.size(), FrameType::goaway, 0, 0);
  at = write_u32(at, last_stream_id & 0x7fffffff);
  at = write_u32(at, static_cast<std::uint32_t>(code));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!debug.empty()) std::memcpy(at, debug.data(), debug.size());
  return goaway_size(debug.size());
}

std::size_t FrameWriter::write_rst_stream(std::uint32_t stream_id, ErrorCode code,
                                          std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_head(out.data(), 4, FrameType::rst_stream, 0, stream_id);
  write_u32(at, static_cast<std::uint32_t>(code));
  return rst_stream_size;
}

std::size_t FrameWriter::write_window_update(std::uint32_t stream_id, std::uint32_t increment,
                                             std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_head(out.data(), 4, FrameType::window_update, 0, stream_id);
  write_u32(at, increment & 0x7fffffff);
  return window_update_size;
}

std::size_t FrameWriter::max_headers_size(std::span<const PlannedField> fields) const noexcept {
  const std::size_t block = HpackEncoder::max_encoded_size(fields);
  return block + frame_head_size * frames_for(block, peer_max_frame_size_);
}

std::size_t FrameWriter::write_headers(std::uint32_t stream_id, bool end_stream,
                                       std::span<const PlannedField> fields,
                                       HpackEncoder& encoder,
                                       std::span<std::uint8_t> out) const noexcept {
  std::uint8_t* const start = out.data();
  // Encoding also changes the encoder's dynamic table, so every block made here must reach the
  // peer, in the order of encoding.
  const std::size_t block = encoder.encode(fields, out.subspan(frame_head_size));
  const std::size_t max = peer_max_frame_size_;
  const std::uint8_t end_stream_flag = end_stream ? frame_flag::end_stream : 0;
  if (block <= max) {
    write_head(start, block, FrameType::headers, end_stream_flag | frame_flag::end_headers,
               stream_id);
    return frame_head_size + block;
  }
  // The block lies after the first head; each later piece moves back by the heads before
  // it, the last piece first, so that no piece is overwritten before it has moved.
  const std::size_t frames = frames_for(block, max);
  // With a block of 40000 bytes and a maximum of 16384 there are 3 frames: i = 2 moves the last
  // 7232 bytes on by 18, i = 1 moves 16384 bytes on by 9, and the total is 40027.
  for (std::size_t i = frames - 1; i >= 1; --i) {
    const std::size_t size = std::min(max, block - i * max);
    std::uint8_t* const frame = start + i * (frame_head_size + max);
    // Source and target can overlap, as a piece moves by only 9 bytes per head before it. The head
    // is written after the move because it can land where this piece lay.
    std::memmove(frame + frame_head_size, start + frame_head_size + i * max, size);
    write_head(frame, size, FrameType::continuation, i == frames - 1 ? frame_flag::end_headers : 0,
               stream_id);
  }
  // The first piece is already in place. END_STREAM goes here even though CONTINUATION frames
  // follow, as they have no such flag.
  write_head(start, max, FrameType::headers, end_stream_flag, stream_id);
  return block + frame_head_size * frames;
}

std::size_t FrameWriter::data_size(std::size_t data_size) const noexcept {
  return data_size + frame_head_size * frames_for(data_size, peer_max_frame_size_);
}

std::size_t FrameWriter::write_data(std::uint32_t stream_id, std::span<const std::uint8_t> data,
                                    bool end_stream, std::span<std::uint8_t> out) const noexcept {
  std::uint8_t* at = out.data();
  std::size_t done = 0;
  // The body runs at least once, so that empty data still yields a frame that can carry
  // END_STREAM. With a maximum of 16384, 40000 bytes go out as 16384, 16384 and 7232.
  do {
    const std::size_t size = std::min<std::size_t>(data.size() - done, peer_max_frame_size_);
    const bool last = done + size == data.size();
    at = write_head(at, size, FrameType::data, end_stream && last ? frame_flag::end_stream : 0,
                    stream_id);
    if (size > 0) std::memcpy(at, data.data() + done, size);
    at += size;
    done += size;
  } while (done < data.size());
  return static_cast<std::size_t>(at - out.data());
}

std::size_t FrameWriter::write_data_head(std::uint32_t stream_id, std::uint32_t length,
                                         bool end_stream, std::span<std::uint8_t> out) noexcept {
  // Exactly `length` payload bytes must follow this head on the connection, or the peer would look
  // for the next head in the wrong place.
  write_head(out.data(), length, FrameType::data, end_stream ? frame_flag::end_stream : 0,
             stream_id);
  return frame_head_size;
}

}  // namespace stavora::http2
