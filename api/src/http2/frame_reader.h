// Reads the frames a peer sends (RFC 9113) from the byte stream as it arrives, in pieces of
// any size: on a server, the client's connection preface first; then frames of a 9-byte head
// and a payload, the first of them a SETTINGS frame. It hands out typed events and checks
// everything one frame shows by itself: the size this end allows, each type's fixed lengths,
// padding, which frames may or must name a stream, setting values, and that a field block's
// CONTINUATION frames follow it alone. What depends on the streams' states (flow control,
// which streams are open) is the session's.
//
// Zero-copy: the bulk of a payload (the data of a DATA frame, the field block fragment of
// HEADERS, PUSH_PROMISE and CONTINUATION) is handed out as views into the input, piece by
// piece as it arrives. The fixed fields of a frame are gathered in a buffer of 8 bytes when
// they arrive split, so the reader holds a frame head and at most 8 bytes more, never a
// payload; it reads nothing past its input.
//
// A fault is a connection error: the event names the code for the GOAWAY, and the reader
// stays stopped. A fault of one stream that leaves the connection sound is a stream error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "http2/frame.h"

namespace stavora::http2 {

enum class FrameEventKind : std::uint8_t {
  need_input,        // the input is used up; the next event needs more bytes
  connection_error,  // `error_code`: the connection ends with GOAWAY; nothing more is read
  // `stream_id`, `error_code`: the stream is reset and the connection goes on. The frame's
  // field block, if it has one, still follows, to be decoded so that HPACK stays in step.
  stream_error,
  data,              // a piece of a DATA frame's data
  headers,           // a piece of a HEADERS frame's field block fragment
  push_promise,      // a piece of a PUSH_PROMISE frame's field block fragment
  continuation,      // a piece of a CONTINUATION frame's field block fragment
  priority,          // a PRIORITY frame: `priority`
  rst_stream,        // `error_code`
  setting,           // one parameter of a SETTINGS frame, of a kind this reader knows
  settings_end,      // the end of a SETTINGS frame: its parameters apply, an ack is due
  settings_ack,
  ping,              // `ping_data`; an answer when its flags have ACK
  goaway,            // `last_stream_id`, `error_code`; its debug data is skipped
  window_update,     // `stream_id` (0 for the connection), `window_increment`
  unknown,           // a frame of a type this reader does not know, skipped whole
};

// The priority fields of HEADERS and PRIORITY frames (RFC 9113 5.3.2, deprecated but read).
struct PriorityFields {
  std::uint32_t depends_on = 0;
  std::uint16_t weight = 16;  // 1 to 256
  bool exclusive = false;
};

struct FrameEvent {
  FrameEventKind kind = FrameEventKind::need_input;
  std::uint8_t flags = 0;  // the frame's
  std::uint32_t stream_id = 0;
  // The frame's payload length: for DATA what flow control counts, padding included.
  std::uint32_t length = 0;
  // data, headers, push_promise, continuation: the piece, a view into the input; empty for a
  // frame with no data or fragment. The first piece of a frame comes first, the last is the
  // one after which END_STREAM or END_HEADERS take effect (padding that follows is skipped).
  std::span<const std::uint8_t> piece;
  bool first_piece = false;
  bool last_piece = false;
  bool has_priority = false;  // headers: the PRIORITY flag; priority: always
  PriorityFields priority;
  std::uint32_t promised_stream_id = 0;
  Setting setting;
  std::uint32_t error_code = 0;  // the peer's codes may be ones this end does not know
  std::uint32_t last_stream_id = 0;
  std::uint32_t window_increment = 0;
  std::array<std::uint8_t, 8> ping_data{};

  bool end_stream() const noexcept { return (flags & frame_flag::end_stream) != 0; }
  bool end_headers() const noexcept { return (flags & frame_flag::end_headers) != 0; }
  bool ack() const noexcept { return (flags & frame_flag::ack) != 0; }
};

class FrameReader {
 public:
  // A server reads a client's stream (preface first; no PUSH_PROMISE, requests on odd
  // streams), a client a server's (no push may be enabled).
  enum class Role : std::uint8_t { server, client };

  explicit FrameReader(Role role) noexcept;

  // The largest payload taken: SETTINGS_MAX_FRAME_SIZE as this end announced it, once the
  // peer has acknowledged it; default_max_frame_size until then.
  void set_max_frame_size(std::uint32_t size) noexcept;

  // Reads from the front of `input`, advancing it past what was used, up to the next event;
  // need_input once all of it is used. The views of an event point into the input given.
  FrameEvent next(std::span<const std::uint8_t>& input) noexcept;

  // Whether a field block is open: only its CONTINUATION frames may come next.
  bool in_field_block() const noexcept { return field_block_stream_ != 0; }

 private:
  enum class Phase : std::uint8_t {
    preface,
    head,
    fixed,         // gathering fixed fields
    content,       // handing out data or a fragment
    settings_end,  // the last parameter of a SETTINGS frame is read
    skip,          // padding, or a payload not read
    failed,
  };
  enum class Fields : std::uint8_t {
    data_padding,
    headers,       // pad length and priority, as the flags say
    push_promise,  // pad length and promised stream
    priority,
    rst_stream,
    setting,
    ping,
    goaway,
    window_update,
  };

  FrameEvent begin_frame() noexcept;
  FrameEvent begin_data() noexcept;
  FrameEvent begin_headers() noexcept;
  FrameEvent begin_push_promise() noexcept;
  FrameEvent begin_settings() noexcept;
  FrameEvent fields_read(const std::uint8_t* fields) noexcept;
  FrameEvent padding_read(std::uint8_t pad_length) noexcept;
  FrameEvent setting_read(const std::uint8_t* fields) noexcept;
  FrameEvent content_piece(std::span<const std::uint8_t>& input) noexcept;
  FrameEvent gather(Fields fields, std::uint8_t size) noexcept;
  FrameEvent event(FrameEventKind kind) const noexcept;
  FrameEvent stream_error(ErrorCode code) const noexcept;
  FrameEvent fail(ErrorCode code) noexcept;

  Role role_;
  Phase phase_;
  bool awaiting_first_settings_ = true;
  std::uint32_t max_frame_size_ = default_max_frame_size;
  std::size_t preface_matched_ = 0;

  FrameHead head_;
  std::array<std::uint8_t, frame_head_size> head_bytes_{};
  std::uint8_t head_filled_ = 0;
  std::uint32_t payload_left_ = 0;  // of the current frame, not yet read
  std::uint8_t pad_length_ = 0;     // padding at the end of the current frame
  bool content_begun_ = false;

  Fields fields_ = Fields::data_padding;
  std::uint8_t fields_size_ = 0;
  std::uint8_t fields_filled_ = 0;
  std::array<std::uint8_t, 8> fields_bytes_{};

  bool has_priority_ = false;
  PriorityFields priority_;
  std::uint32_t promised_stream_id_ = 0;
  // The stream of the open field block, whose CONTINUATION frames must come next; 0 for none.
  std::uint32_t field_block_stream_ = 0;
  ErrorCode failure_ = ErrorCode::no_error;
};

}  // namespace stavora::http2
