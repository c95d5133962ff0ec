/*
 * Turns a byte stream, cut anywhere, into typed frame events. It is a state machine: next() loops
 * on phase_, begin_frame() judges each completed head and picks the phase for the payload,
 * fields_read() interprets gathered fixed fields, and content_piece() hands out the rest as views.
 * Handlers set phase_ before they return, and a need_input event from one of them tells the loop
 * to go on, not to stop. Progress is kept in members between calls, so the caller only passes the
 * next bytes. After fail() the reader never leaves its failed phase.
 */
#include "http2/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace stavora::http2 {

namespace {

constexpr std::uint32_t stream_id_mask = 0x7fffffff;

std::uint32_t read_u32(const std::uint8_t* at) noexcept {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
         (std::uint32_t{at[2]} << 8) | at[3];
}

// Stream ids and window increments: the reserved top bit is dropped.
std::uint32_t read_u31(const std::uint8_t* at) noexcept { return read_u32(at) & stream_id_mask; }

bool has(std::uint8_t flags, std::uint8_t flag) noexcept { return (flags & flag) != 0; }

// Needs five bytes. The top bit of the first is the exclusive flag, which read_u31 drops from the
// stream id. The weight byte is one less than the weight, so 0 reads as 1 and 255 as 256, which is
// why the field is 16 bits wide.
PriorityFields read_priority(const std::uint8_t* at) noexcept {
  return {read_u31(at), static_cast<std::uint16_t>(at[4] + 1), (at[0] & 0x80) != 0};
}

// An event that hands nothing out: the reader goes on with its input.
constexpr FrameEvent nothing{};

}  // namespace

FrameReader::FrameReader(Role role) noexcept
    : role_(role), phase_(role == Role::server ? Phase::preface : Phase::head) {}

// A size outside the protocol's range is pulled to its nearer end. Only begin_frame() looks at the
// limit, so a change counts from the next head on and leaves a frame already begun alone.
void FrameReader::set_max_frame_size(std::uint32_t size) noexcept {
  max_frame_size_ = std::clamp(size, default_max_frame_size, largest_max_frame_size);
}

FrameEvent FrameReader::next(std::span<const std::uint8_t>& input) noexcept {
  for (;;) {
    switch (phase_) {
      case Phase::failed:
        // The first failure is repeated on each later call, and the input is left where it is.
        return fail(failure_);

      case Phase::preface: {
        if (input.empty()) return nothing;
        // Only the bytes at hand are compared, so a wrong byte fails at once without waiting for
        // the full 24. With 10 bytes matched earlier, n is at most 14.
        const std::size_t n = std::min(client_preface.size() - preface_matched_, input.size());
        if (std::memcmp(input.data(), client_preface.data() + preface_matched_, n) != 0) {
          return fail(ErrorCode::protocol_error);
        }
        preface_matched_ += n;
        input = input.subspan(n);
        if (preface_matched_ < client_preface.size()) return nothing;
        phase_ = Phase::head;
        break;
      }

      case Phase::head: {
        if (input.empty()) return nothing;
        const std::uint8_t* bytes = input.data();
        // A head that lies whole in the input is read in place; `bytes` stays good because subspan
        // moves only the view. Otherwise it is collected in head_bytes_: after 4 bytes in one
        // call, the next takes at most 5.
        if (head_filled_ == 0 && input.size() >= frame_head_size) {
          input = input.subspan(frame_head_size);
        } else {
          const std::size_t n = std::min<std::size_t>(frame_head_size - head_filled_, input.size());
          std::memcpy(head_bytes_.data() + head_filled_, input.data(), n);
          input = input.subspan(n);
          head_filled_ = static_cast<std::uint8_t>(head_filled_ + n);
          if (head_filled_ < frame_head_size) return nothing;
          // Cleared now so that the next head starts from an empty buffer.
          head_filled_ = 0;
          bytes = head_bytes_.data();
        }
        // The length is 24 bits, highest byte first: 00 40 00 gives 16384.
        head_.length = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
        head_.type = bytes[3];
        head_.flags = bytes[4];
        head_.stream_id = read_u31(bytes + 5);
        // Anything but need_input goes to the caller. Otherwise the loop carries on in the phase
        // begin_frame() set, which may yield an event even with no input left.
        if (const FrameEvent event = begin_frame(); event.kind != FrameEventKind::need_input) {
          return event;
        }
        break;
      }

      case Phase::fixed: {
        if (input.empty()) return nothing;
        const std::uint8_t* fields = input.data();
        // Same scheme as for the head: in place when whole, through fields_bytes_ when split.
        if (fields_filled_ == 0 && input.size() >= fields_size_) {
          input = input.subspan(fields_size_);
        } else {
          const std::size_t n = std::min<std::size_t>(fields_size_ - fields_filled_, input.size());
          std::memcpy(fields_bytes_.data() + fields_filled_, input.data(), n);
          input = input.subspan(n);
          fields_filled_ = static_cast<std::uint8_t>(fields_filled_ + n);
          if (fields_filled_ < fields_size_) return nothing;
          fields_filled_ = 0;
          fields = fields_bytes_.data();
        }
        // Cannot wrap below zero: each caller of gather() has checked that the frame holds at
        // least this many bytes, and SETTINGS lengths are multiples of 6.
        payload_left_ -= fields_size_;
        if (const FrameEvent event = fields_read(fields); event.kind != FrameEventKind::need_input) {
          return event;
        }
        break;
      }

      case Phase::content:
        // Waits only while content is still owed. A frame with none, such as an empty DATA frame
        // with END_STREAM, must yield its one empty piece here even when the input is used up.
        if (payload_left_ > pad_length_ && input.empty()) return nothing;
        return content_piece(input);

      // A phase of its own because a call returns one event: the last parameter goes out first,
      // and the next call reports the end without needing input.
      case Phase::settings_end:
        phase_ = Phase::head;
        return event(FrameEventKind::settings_end);

      case Phase::skip: {
        const std::size_t n = std::min<std::size_t>(payload_left_, input.size());
        input = input.subspan(n);
        payload_left_ -= static_cast<std::uint32_t>(n);
        // With nothing left to skip this falls through at once, so an unknown frame of length 0
        // does not stall on empty input.
        if (payload_left_ > 0) return nothing;
        phase_ = Phase::head;
        break;
      }
    }
  }
}

FrameEvent FrameReader::begin_frame() noexcept {
  // Checked before the type, so frames of unknown types are bound by the limit too.
  if (head_.length > max_frame_size_) return fail(ErrorCode::frame_size_error);
  const auto type = static_cast<FrameType>(head_.type);
  if (awaiting_first_settings_) {
    // The first frame either way is a SETTINGS frame, no ack.
    if (type != FrameType::settings || has(head_.flags, frame_flag::ack)) {
      return fail(ErrorCode::protocol_error);
    }
    awaiting_first_settings_ = false;
  }
  // A field block is one piece: nothing comes between its frames.
  if (field_block_stream_ != 0 &&
      (type != FrameType::continuation || head_.stream_id != field_block_stream_)) {
    // This also refuses unknown frame types inside a field block, though they are ignored
    // elsewhere.
    return fail(ErrorCode::protocol_error);
  }
  payload_left_ = head_.length;
  // Unpadded frames never pass through padding_read(), so a value left from an earlier frame would
  // hold back the end of their content.
  pad_length_ = 0;
  content_begun_ = false;
  switch (type) {
    case FrameType::data:
      return begin_data();
    case FrameType::headers:
      return begin_headers();
    case FrameType::priority:
      if (head_.stream_id == 0) return fail(ErrorCode::protocol_error);
      if (head_.length != 5) {
        // Only the stream is at fault. Skipping the payload, whatever its length, keeps the reader
        // aligned on the next head.
        phase_ = Phase::skip;
        return stream_error(ErrorCode::frame_size_error);
      }
      return gather(Fields::priority, 5);
    case FrameType::rst_stream:
      if (head_.stream_id == 0) return fail(ErrorCode::protocol_error);
      if (head_.length != 4) return fail(ErrorCode::frame_size_error);
      return gather(Fields::rst_stream, 4);
    case FrameType::settings:
      return begin_settings();
    case FrameType::push_promise:
      return begin_push_promise();
    case FrameType::ping:
      if (head_.stream_id != 0) return fail(ErrorCode::protocol_error);
      if (head_.length != 8) return fail(ErrorCode::frame_size_error);
      return gather(Fields::ping, 8);
    case FrameType::goaway:
      if (head_.stream_id != 0) return fail(ErrorCode::protocol_error);
      if (head_.length < 8) return fail(ErrorCode::frame_size_error);
      return gather(Fields::goaway, 8);
    case FrameType::window_update:
      // Stream 0 is let through here, as it names the connection's window.
      if (head_.length != 4) return fail(ErrorCode::frame_size_error);
      return gather(Fields::window_update, 4);
    case FrameType::continuation:
      if (field_block_stream_ == 0) return fail(ErrorCode::protocol_error);
      // The block closes as soon as this head is read, so in_field_block() is already false while
      // the last fragment is being handed out.
      if (has(head_.flags, frame_flag::end_headers)) field_block_stream_ = 0;
      phase_ = Phase::content;
      return nothing;
  }
  // Frames of other types are ignored (RFC 9113 5.5).
  phase_ = Phase::skip;
  // Reported first; the payload is skipped on the following calls.
  return event(FrameEventKind::unknown);
}

FrameEvent FrameReader::begin_data() noexcept {
  if (head_.stream_id == 0) return fail(ErrorCode::protocol_error);
  if (has(head_.flags, frame_flag::padded)) {
    // A padded frame needs room for the pad length byte itself.
    if (head_.length < 1) return fail(ErrorCode::frame_size_error);
    return gather(Fields::data_padding, 1);
  }
  phase_ = Phase::content;
  return nothing;
}

FrameEvent FrameReader::begin_headers() noexcept {
  // A client opens odd streams only, and this server opens none (it never pushes).
  if (head_.stream_id == 0 || (role_ == Role::server && head_.stream_id % 2 == 0)) {
    return fail(ErrorCode::protocol_error);
  }
  if (!has(head_.flags, frame_flag::end_headers)) field_block_stream_ = head_.stream_id;
  has_priority_ = has(head_.flags, frame_flag::priority);
  // The fixed part is 0, 1, 5 or 6 bytes: the pad length comes first if present, then the five
  // priority bytes.
  const std::uint8_t size = (has(head_.flags, frame_flag::padded) ? 1 : 0) + (has_priority_ ? 5 : 0);
  if (head_.length < size) return fail(ErrorCode::frame_size_error);
  if (size > 0) return gather(Fields::headers, size);
  phase_ = Phase::content;
  return nothing;
}

FrameEvent FrameReader::begin_push_promise() noexcept {
  // Clients cannot push (RFC 9113 8.4).
  if (role_ == Role::server || head_.stream_id == 0) return fail(ErrorCode::protocol_error);
  if (!has(head_.flags, frame_flag::end_headers)) field_block_stream_ = head_.stream_id;
  // The promised stream id takes 4 bytes, after the pad length if there is one.
  const std::uint8_t size = (has(head_.flags, frame_flag::padded) ? 1 : 0) + 4;
  if (head_.length < size) return fail(ErrorCode::frame_size_error);
  return gather(Fields::push_promise, size);
}

FrameEvent FrameReader::begin_settings() noexcept {
  if (head_.stream_id != 0) return fail(ErrorCode::protocol_error);
  if (has(head_.flags, frame_flag::ack)) {
    if (head_.length != 0) return fail(ErrorCode::frame_size_error);
    phase_ = Phase::head;
    return event(FrameEventKind::settings_ack);
  }
  // Each parameter is 6 bytes and is gathered and reported separately: a length of 18 gives up to
  // three setting events, then settings_end.
  if (head_.length % 6 != 0) return fail(ErrorCode::frame_size_error);
  if (head_.length == 0) {
    phase_ = Phase::head;
    return event(FrameEventKind::settings_end);
  }
  return gather(Fields::setting, 6);
}

FrameEvent FrameReader::fields_read(const std::uint8_t* fields) noexcept {
  switch (fields_) {
    case Fields::data_padding:
      return padding_read(fields[0]);
    case Fields::headers: {
      const bool padded = has(head_.flags, frame_flag::padded);
      if (has_priority_) priority_ = read_priority(fields + (padded ? 1 : 0));
      const FrameEvent padding = padding_read(padded ? fields[0] : 0);
      if (padding.kind != FrameEventKind::need_input) return padding;
      // A stream cannot depend on itself (RFC 9113 5.3.1).
      if (has_priority_ && priority_.depends_on == head_.stream_id) {
        // padding_read() has already set the content phase, so the calls after this error still
        // hand out the fragment.
        return stream_error(ErrorCode::protocol_error);
      }
      return nothing;
    }
    case Fields::push_promise: {
      const bool padded = has(head_.flags, frame_flag::padded);
      promised_stream_id_ = read_u31(fields + (padded ? 1 : 0));
      // A server's streams are even.
      if (promised_stream_id_ == 0 || promised_stream_id_ % 2 != 0) {
        return fail(ErrorCode::protocol_error);
      }
      return padding_read(padded ? fields[0] : 0);
    }
    case Fields::priority: {
      phase_ = Phase::head;
      priority_ = read_priority(fields);
      if (priority_.depends_on == head_.stream_id) return stream_error(ErrorCode::protocol_error);
      FrameEvent read = event(FrameEventKind::priority);
      read.has_priority = true;
      read.priority = priority_;
      return read;
    }
    case Fields::rst_stream: {
      phase_ = Phase::head;
      FrameEvent read = event(FrameEventKind::rst_stream);
      read.error_code = read_u32(fields);
      return read;
    }
    case Fields::setting:
      return setting_read(fields);
    case Fields::ping: {
      phase_ = Phase::head;
      FrameEvent read = event(FrameEventKind::ping);
      std::memcpy(read.ping_data.data(), fields, read.ping_data.size());
      return read;
    }
    case Fields::goaway: {
      // Whatever follows the 8 fixed bytes is skipped: a length of 20 leaves 12.
      phase_ = payload_left_ > 0 ? Phase::skip : Phase::head;
      FrameEvent read = event(FrameEventKind::goaway);
      read.last_stream_id = read_u31(fields);
      read.error_code = read_u32(fields + 4);
      return read;
    }
    case Fields::window_update: {
      phase_ = Phase::head;
      const std::uint32_t increment = read_u31(fields);
      if (increment == 0) {
        // A zero increment for the connection stops the reader; for a stream it is that stream's
        // error, and reading goes on at the next head.
        if (head_.stream_id == 0) return fail(ErrorCode::protocol_error);
        return stream_error(ErrorCode::protocol_error);
      }
      FrameEvent read = event(FrameEventKind::window_update);
      read.window_increment = increment;
      return read;
    }
  }
  return nothing;
}

// After the pad length: the padding must leave the rest of the payload to the content.
FrameEvent FrameReader::padding_read(std::uint8_t pad_length) noexcept {
  // next() has already taken the fixed fields off payload_left_. For DATA of length 10, 9 bytes
  // remain after the pad length: padding of 9 leaves empty content, 10 fails.
  if (pad_length > payload_left_) return fail(ErrorCode::protocol_error);
  pad_length_ = pad_length;
  phase_ = Phase::content;
  return nothing;
}

FrameEvent FrameReader::setting_read(const std::uint8_t* fields) noexcept {
  // Set before the value is judged, so that an ignored parameter still moves on. Going back to the
  // fixed phase is enough for the next one, since fields_ and fields_size_ still describe a
  // setting.
  phase_ = payload_left_ > 0 ? Phase::fixed : Phase::settings_end;
  const auto id = static_cast<SettingId>((fields[0] << 8) | fields[1]);
  const std::uint32_t value = read_u32(fields + 2);
  switch (id) {
    case SettingId::enable_push:
      // Only a client may enable push, for a server to use.
      if (value > 1 || (role_ == Role::client && value == 1)) {
        return fail(ErrorCode::protocol_error);
      }
      break;
    case SettingId::initial_window_size:
      if (value > max_window_size) return fail(ErrorCode::flow_control_error);
      break;
    case SettingId::max_frame_size:
      if (value < default_max_frame_size || value > largest_max_frame_size) {
        return fail(ErrorCode::protocol_error);
      }
      break;
    case SettingId::enable_connect_protocol:
    case SettingId::no_rfc7540_priorities:
      if (value > 1) return fail(ErrorCode::protocol_error);
      break;
    case SettingId::header_table_size:
    case SettingId::max_concurrent_streams:
    case SettingId::max_header_list_size:
      break;
    default:
      return nothing;  // unknown parameters are ignored
  }
  FrameEvent read = event(FrameEventKind::setting);
  read.setting = {id, value};
  return read;
}

FrameEvent FrameReader::content_piece(std::span<const std::uint8_t>& input) noexcept {
  // Indexed by frame type. Only types 0, 1, 5 and 9 reach the content phase; the other entries are
  // filler, and a type above 9 would read past the end.
  static constexpr FrameEventKind kinds[] = {
      FrameEventKind::data,         FrameEventKind::headers,      FrameEventKind::unknown,
      FrameEventKind::unknown,      FrameEventKind::unknown,      FrameEventKind::push_promise,
      FrameEventKind::unknown,      FrameEventKind::unknown,      FrameEventKind::unknown,
      FrameEventKind::continuation};
  // Padding is held back. With 99 bytes left and padding of 10, 89 are content: an input of 50
  // gives a piece of 50, the next piece is at most 39, and then 10 are skipped.
  const std::uint32_t content_left = payload_left_ - pad_length_;
  const std::size_t n = std::min<std::size_t>(content_left, input.size());
  FrameEvent piece = event(kinds[head_.type]);
  piece.piece = input.first(n);
  input = input.subspan(n);
  payload_left_ -= static_cast<std::uint32_t>(n);
  piece.first_piece = !content_begun_;
  piece.last_piece = n == content_left;
  content_begun_ = true;
  // has_priority_ keeps its value from the last HEADERS frame, so the type must be checked or
  // later DATA pieces would claim it.
  piece.has_priority = has_priority_ && head_.type == static_cast<std::uint8_t>(FrameType::headers);
  piece.priority = priority_;
  piece.promised_stream_id = promised_stream_id_;
  if (piece.last_piece) phase_ = payload_left_ > 0 ? Phase::skip : Phase::head;
  return piece;
}

// `size` must fit the 8 bytes of fields_bytes_ and not exceed the payload left.
FrameEvent FrameReader::gather(Fields fields, std::uint8_t size) noexcept {
  fields_ = fields;
  fields_size_ = size;
  fields_filled_ = 0;
  phase_ = Phase::fixed;
  return nothing;
}

FrameEvent FrameReader::event(FrameEventKind kind) const noexcept {
  FrameEvent event;
  event.kind = kind;
  event.flags = head_.flags;
  event.stream_id = head_.stream_id;
  event.length = head_.length;
  return event;
}

// Leaves phase_ alone: the caller must already have set where reading resumes.
FrameEvent FrameReader::stream_error(ErrorCode code) const noexcept {
  FrameEvent error = event(FrameEventKind::stream_error);
  error.error_code = static_cast<std::uint32_t>(code);
  return error;
}

FrameEvent FrameReader::fail(ErrorCode code) noexcept {
  phase_ = Phase::failed;
  failure_ = code;
  // Built without event(), so the stream id, flags and length stay 0.
  FrameEvent error;
  error.kind = FrameEventKind::connection_error;
  error.error_code = static_cast<std::uint32_t>(code);
  return error;
}

}  // namespace stavora::http2
