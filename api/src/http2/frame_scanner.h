// Finds the frame heads in the byte stream a client sends (the connection preface, then
// frames of a 9-byte head and a payload), across reads, so that the libnghttp2 engine
// (nghttp2_codec) can look at a frame before libnghttp2 acts on it. It reads only the heads;
// libnghttp2 parses everything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "http2/frame.h"

namespace stavora::http2 {

class FrameScanner {
 public:
  struct Found {
    // Bytes of the input that come before the last byte of the head found (all of them
    // when no head is completed by this input).
    std::size_t before_last_head_byte = 0;
    std::optional<FrameHead> head;
  };

  // Scans `bytes`, the next part of the stream, up to and including the last byte of the
  // next frame head they complete.
  Found next(std::span<const std::uint8_t> bytes) noexcept;

 private:
  static constexpr std::size_t preface_size = 24;
  static constexpr std::size_t head_size = 9;

  std::size_t preface_left_ = preface_size;
  std::uint64_t payload_left_ = 0;
  std::array<std::uint8_t, head_size> head_{};
  std::size_t head_filled_ = 0;
};

}  // namespace stavora::http2
