// The vocabulary of HTTP/2 framing (RFC 9113 sections 4, 6, 7 and 11): frame types and flags,
// error codes, setting identifiers, the frame head, and the sizes the protocol fixes; shared
// by the frame scanner, reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stavora::http2 {

// What a client sends before its first frame.
inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t frame_head_size = 9;
// SETTINGS_MAX_FRAME_SIZE: its initial value, which this server keeps, and the range a peer
// may announce.
inline constexpr std::uint32_t default_max_frame_size = 16384;
inline constexpr std::uint32_t largest_max_frame_size = (1u << 24) - 1;
// The largest flow-control window, initial window size and window increment.
inline constexpr std::uint32_t max_window_size = 0x7fffffff;

enum class FrameType : std::uint8_t {
  data = 0x0,
  headers = 0x1,
  priority = 0x2,
  rst_stream = 0x3,
  settings = 0x4,
  push_promise = 0x5,
  ping = 0x6,
  goaway = 0x7,
  window_update = 0x8,
  continuation = 0x9,
};

namespace frame_flag {
inline constexpr std::uint8_t end_stream = 0x01;  // DATA, HEADERS
inline constexpr std::uint8_t ack = 0x01;         // SETTINGS, PING
inline constexpr std::uint8_t end_headers = 0x04;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr std::uint8_t padded = 0x08;       // DATA, HEADERS, PUSH_PROMISE
inline constexpr std::uint8_t priority = 0x20;     // HEADERS
}  // namespace frame_flag

enum class ErrorCode : std::uint32_t {
  no_error = 0x0,
  protocol_error = 0x1,
  internal_error = 0x2,
  flow_control_error = 0x3,
  settings_timeout = 0x4,
  stream_closed = 0x5,
  frame_size_error = 0x6,
  refused_stream = 0x7,
  cancel = 0x8,
  compression_error = 0x9,
  connect_error = 0xa,
  enhance_your_calm = 0xb,
  inadequate_security = 0xc,
  http_1_1_required = 0xd,
};

enum class SettingId : std::uint16_t {
  header_table_size = 0x1,
  enable_push = 0x2,
  max_concurrent_streams = 0x3,
  initial_window_size = 0x4,
  max_frame_size = 0x5,
  max_header_list_size = 0x6,
  enable_connect_protocol = 0x8,  // RFC 8441
  no_rfc7540_priorities = 0x9,    // RFC 9218
};

struct Setting {
  SettingId id{};
  std::uint32_t value = 0;
  bool operator==(const Setting&) const = default;
};

// The 9 bytes before each frame's payload; the reserved bit of the stream id is dropped.
struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;  // FrameType, or a type this server does not know
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
};

}  // namespace stavora::http2
