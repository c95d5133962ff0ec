#include "http2/own_codec.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http/limits.h"

namespace stavora::http2 {

namespace {

constexpr std::uint32_t code(ErrorCode error) { return static_cast<std::uint32_t>(error); }

static_assert(limits::http2_max_field_block_bytes >=
                  (limits::http2_max_continuations + 1) * default_max_frame_size,
              "a field block of the most frames allowed must fit");

// A block kept for the next one is let go past this size, so one large head does not hold
// its room for the connection's life.
constexpr std::size_t block_room_kept = 16 * 1024;

// Room at the end of `output` for `size` bytes, to be written in place: left as it is, not
// filled first (a DATA frame's room is the largest frame the windows allow, most of it
// unused when a body is short), and trimmed to what was written.
std::uint8_t* grow(std::string& output, std::size_t size) {
  const std::size_t at = output.size();
  // The length is returned as asked: libstdc++ 12 may pass the new capacity as `n`.
  output.resize_and_overwrite(at + size, [wanted = at + size](char*, std::size_t) noexcept {
    return wanted;
  });
  return reinterpret_cast<std::uint8_t*>(output.data()) + at;
}

}  // namespace

// Hands the fields of the block being decoded to the request checks and the session. Past
// the bound of a request head, the first field over it still goes to the session (which
// answers 431 on seeing it), and the rest are only decoded, so that a block naming one large
// table entry many times costs a byte of work for each byte the client sends.
class OwnCodec::FieldSink final : public HpackFieldSink {
 public:
  FieldSink(OwnCodec& codec, BlockUse use, std::uint32_t stream_id)
      : codec_(codec), use_(use), stream_id_(static_cast<std::int32_t>(stream_id)) {}

  void on_field(const HpackField& field) override {
    if (use_ == BlockUse::discard || malformed) return;
    list_bytes_ += field.name.size() + field.value.size() + 32;
    if (list_bytes_ > limits::max_head_bytes) {
      if (use_ == BlockUse::request_head && !too_large) {
        codec_.events_.on_header(stream_id_, field.name, field.value);
      }
      too_large = true;
      return;
    }
    if (!codec_.request_fields_.field(field.name, field.value)) {
      malformed = true;
      return;
    }
    if (use_ == BlockUse::request_head) codec_.events_.on_header(stream_id_, field.name, field.value);
  }

  bool malformed = false;
  bool too_large = false;

 private:
  OwnCodec& codec_;
  BlockUse use_;
  std::int32_t stream_id_;
  std::size_t list_bytes_ = 0;
};

OwnCodec::OwnCodec(CodecEvents& events)
    : events_(events),
      reset_tokens_(limits::http2_reset_burst),
      reset_tokens_at_(std::chrono::steady_clock::now()) {}

// ---- Input ----

std::optional<std::uint32_t> OwnCodec::receive(std::span<const std::uint8_t> input) {
  try {
    while (!terminated_with_) {
      const FrameEvent event = reader_.next(input);
      if (event.kind == FrameEventKind::need_input) break;
      handle(event);
    }
  } catch (...) {
    // A step of the session failed: the fault is this server's.
    terminate(code(ErrorCode::internal_error));
  }
  return terminated_with_;
}

void OwnCodec::handle(const FrameEvent& event) {
  if (event.kind != FrameEventKind::stream_error && event.kind != FrameEventKind::headers) {
    refused_headers_stream_ = 0;
  }
  switch (event.kind) {
    case FrameEventKind::need_input:
      return;
    case FrameEventKind::connection_error:
      return connection_error(static_cast<ErrorCode>(event.error_code));
    case FrameEventKind::stream_error:
      return stream_error(event);
    case FrameEventKind::data:
      return data_piece(event);
    case FrameEventKind::headers:
    case FrameEventKind::continuation:
      return field_block_piece(event);
    case FrameEventKind::push_promise:
      // The reader refuses these from a client; nothing to do if one came through.
      return connection_error(ErrorCode::protocol_error);
    case FrameEventKind::priority:
      // Priorities are read and not used.
      events_.on_frame_received();
      return frame_without_progress();
    case FrameEventKind::rst_stream:
      return rst_stream_received(event);
    case FrameEventKind::setting:
      return setting_received(event.setting);
    case FrameEventKind::settings_end:
      events_.on_frame_received();
      queue_ack({.kind = Control::Kind::settings_ack});
      if (terminated_with_) return;
      events_.on_settings();
      return frame_without_progress();
    case FrameEventKind::settings_ack:
      // Our SETTINGS carry no parameters: nothing changes when they are acknowledged.
      events_.on_frame_received();
      return frame_without_progress();
    case FrameEventKind::ping:
      return ping_received(event);
    case FrameEventKind::goaway:
      events_.on_frame_received();
      goaway_received_ = true;
      return;
    case FrameEventKind::window_update:
      return window_update_received(event);
    case FrameEventKind::unknown:
      events_.on_frame_received();
      return frame_without_progress();
  }
}

void OwnCodec::connection_error(ErrorCode error) { terminate(code(error)); }

// A client stream that was never opened: above the highest, or even (this server opens none).
bool OwnCodec::is_idle(std::uint32_t stream_id) const noexcept {
  return stream_id > highest_stream_id_ || stream_id % 2 == 0;
}

void OwnCodec::field_block_piece(const FrameEvent& event) {
  if (event.first_piece) {
    if (event.kind == FrameEventKind::headers) {
      begin_field_block(event);
      if (terminated_with_) return;
    } else if (++block_continuations_ > limits::http2_max_continuations) {
      return connection_error(ErrorCode::enhance_your_calm);
    }
  }
  const bool whole_block_here = event.kind == FrameEventKind::headers && event.first_piece &&
                                event.last_piece && event.end_headers() && block_.empty();
  if (!whole_block_here) {
    if (block_.size() + event.piece.size() > limits::http2_max_field_block_bytes) {
      return connection_error(ErrorCode::enhance_your_calm);
    }
    block_.insert(block_.end(), event.piece.begin(), event.piece.end());
  }
  if (!event.last_piece) return;
  events_.on_frame_received();
  if (!event.end_headers()) return;
  if (whole_block_here) {
    field_block_done(event.piece);
  } else {
    field_block_done(block_);
    block_.clear();
    if (block_.capacity() > block_room_kept) std::vector<std::uint8_t>().swap(block_);
  }
}

void OwnCodec::begin_field_block(const FrameEvent& event) {
  const std::uint32_t id = event.stream_id;
  block_stream_id_ = id;
  block_end_stream_ = event.end_stream();
  block_continuations_ = 0;
  block_use_ = use_of_headers_on(id, event);
  if (block_use_ == BlockUse::request_head) {
    progress();
    streams_.try_emplace(id, id, peer_initial_window_);
    request_fields_.begin(RequestFields::Block::head);
    events_.on_begin_request(static_cast<std::int32_t>(id));
  } else if (block_use_ == BlockUse::trailers) {
    request_fields_.begin(RequestFields::Block::trailers);
  }
}

// What a HEADERS frame on `stream_id` is: a new request, a request's trailers, or a block
// only decoded (HPACK must stay in step) because its stream is gone or refused.
OwnCodec::BlockUse OwnCodec::use_of_headers_on(std::uint32_t stream_id, const FrameEvent& event) {
  const FrameHead head{event.length, static_cast<std::uint8_t>(FrameType::headers), event.flags,
                       stream_id};
  const bool opens = stream_id > highest_stream_id_;
  const bool refused = std::exchange(refused_headers_stream_, 0) == stream_id;
  if (refused || (opens && final_goaway_last_id_ && stream_id > *final_goaway_last_id_)) {
    // Refused, or past our final GOAWAY: the stream counts as opened and is not served.
    history_.needs_judging(head);
    highest_stream_id_ = std::max(highest_stream_id_, stream_id);
    return BlockUse::discard;
  }
  if (history_.needs_judging(head)) {
    CodecStream* stream = find(stream_id);
    switch (history_.judge(head, stream != nullptr)) {
      case StreamHistory::Verdict::pass:
        break;
      case StreamHistory::Verdict::stream_closed:
        connection_error(ErrorCode::stream_closed);
        return BlockUse::discard;
      case StreamHistory::Verdict::protocol_error:
        connection_error(ErrorCode::protocol_error);
        return BlockUse::discard;
    }
    if (stream == nullptr || stream->reset) return BlockUse::discard;  // we reset it
    if (stream->remote_ended) {
      // Frames after END_STREAM (RFC 9113 5.1, half-closed (remote)).
      connection_error(ErrorCode::stream_closed);
      return BlockUse::discard;
    }
    return BlockUse::trailers;
  }
  highest_stream_id_ = stream_id;
  // A client that has said GOAWAY opens no more streams.
  if (goaway_received_) return BlockUse::discard;
  return BlockUse::request_head;
}

void OwnCodec::field_block_done(std::span<const std::uint8_t> block) {
  FieldSink sink(*this, block_use_, block_stream_id_);
  const HpackDecoded decoded =
      decoder_.decode(block, std::numeric_limits<std::size_t>::max(), sink);
  if (is_compression_error(decoded.status)) return connection_error(ErrorCode::compression_error);
  if (block_use_ == BlockUse::discard) return;
  CodecStream* stream = find(block_stream_id_);
  if (stream == nullptr || stream->reset) return;
  if (block_use_ == BlockUse::request_head) {
    request_head_done(*stream, sink.malformed, sink.too_large);
  } else {
    trailers_done(*stream, sink.malformed || sink.too_large);
  }
}

void OwnCodec::request_head_done(CodecStream& stream, bool malformed, bool too_large) {
  // A head too large is passed on as it is: the session answers it.
  if (malformed || (!too_large && !request_fields_.finish())) {
    return reset(stream, ErrorCode::protocol_error);
  }
  stream.content_length = request_fields_.content_length();
  stream.head_done = true;
  if (block_end_stream_) {
    if (stream.content_length.value_or(0) != 0) return reset(stream, ErrorCode::protocol_error);
    stream.remote_ended = true;
  }
  events_.on_request_head(static_cast<std::int32_t>(stream.id), block_end_stream_);
}

void OwnCodec::trailers_done(CodecStream& stream, bool malformed) {
  // Trailers end the stream; a second HEADERS that does not is malformed.
  if (malformed || !block_end_stream_) return reset(stream, ErrorCode::protocol_error);
  end_of_body(stream);
}

// END_STREAM after the head: the body must have brought what its content-length said.
void OwnCodec::end_of_body(CodecStream& stream) {
  if (stream.content_length && stream.data_received != *stream.content_length) {
    return reset(stream, ErrorCode::protocol_error);
  }
  stream.remote_ended = true;
  events_.on_end_of_body(static_cast<std::int32_t>(stream.id));
  if (stream.local_ended && !stream.reset) close(stream);
}

void OwnCodec::data_piece(const FrameEvent& event) {
  if (event.first_piece) {
    begin_data(event);
    if (terminated_with_) return;
  }
  CodecStream* stream = data_stream_;
  if (stream != nullptr && !stream->reset && !event.piece.empty()) {
    stream->data_received += event.piece.size();
    if (stream->content_length && stream->data_received > *stream->content_length) {
      reset(*stream, ErrorCode::protocol_error);
    } else {
      progress();
      data_delivered_ += event.piece.size();
      events_.on_data(static_cast<std::int32_t>(stream->id),
                      {reinterpret_cast<const char*>(event.piece.data()), event.piece.size()});
    }
  }
  if (event.last_piece) data_frame_done(event);
}

void OwnCodec::begin_data(const FrameEvent& event) {
  const std::uint32_t id = event.stream_id;
  data_stream_ = nullptr;
  data_delivered_ = 0;
  // The connection's window counts every DATA frame, whatever becomes of it.
  if (!receive_window_.receive(event.length)) {
    return connection_error(ErrorCode::flow_control_error);
  }
  if (final_goaway_last_id_ && id > *final_goaway_last_id_) return;  // not taken: ignored
  if (is_idle(id)) return connection_error(ErrorCode::protocol_error);
  const FrameHead head{event.length, static_cast<std::uint8_t>(FrameType::data), event.flags, id};
  CodecStream* stream = find(id);
  if (history_.needs_judging(head)) {
    switch (history_.judge(head, stream != nullptr)) {
      case StreamHistory::Verdict::pass:
        break;
      case StreamHistory::Verdict::stream_closed:
        return connection_error(ErrorCode::stream_closed);
      case StreamHistory::Verdict::protocol_error:
        return connection_error(ErrorCode::protocol_error);
    }
  }
  if (stream == nullptr || stream->reset) return;  // a stream we reset: dropped
  // Frames after END_STREAM (RFC 9113 5.1, half-closed (remote)).
  if (stream->remote_ended) return connection_error(ErrorCode::stream_closed);
  if (!stream->receive_window.receive(event.length)) {
    return reset(*stream, ErrorCode::flow_control_error);
  }
  data_stream_ = stream;
}

void OwnCodec::data_frame_done(const FrameEvent& event) {
  // What the session did not get (padding, data of a stream gone or reset) is given back at
  // once; what it got, it gives back as it uses it.
  const std::size_t not_delivered = event.length - data_delivered_;
  give_back(not_delivered);
  CodecStream* stream = data_stream_;
  data_stream_ = nullptr;
  if (stream != nullptr && !stream->reset) give_back(*stream, not_delivered);
  events_.on_frame_received();
  if (stream != nullptr && !stream->reset && event.end_stream()) return end_of_body(*stream);
  if (event.length == 0 && !event.end_stream()) frame_without_progress();
}

void OwnCodec::stream_error(const FrameEvent& event) {
  const std::uint32_t id = event.stream_id;
  // WINDOW_UPDATE with an increment of 0 is the only 4-byte frame the reader faults a
  // stream for; the others are priorities (PRIORITY, or HEADERS whose block follows).
  const bool window_update = event.length == 4 && event.error_code == code(ErrorCode::protocol_error);
  CodecStream* stream = find(id);
  if (stream != nullptr) {
    if (!stream->reset) reset(*stream, static_cast<ErrorCode>(event.error_code));
    return;
  }
  if (!is_idle(id)) return;  // closed: nothing to answer
  if (window_update) return connection_error(ErrorCode::protocol_error);
  // An idle stream: the answer closes it before it opens.
  refused_headers_stream_ = id;
  queue_reset(id, event.error_code);
}

void OwnCodec::rst_stream_received(const FrameEvent& event) {
  events_.on_frame_received();
  if (is_idle(event.stream_id)) return connection_error(ErrorCode::protocol_error);
  CodecStream* stream = find(event.stream_id);
  if (stream == nullptr) return frame_without_progress();
  if (!take_reset_token()) return connection_error(ErrorCode::enhance_your_calm);
  close(*stream);
}

void OwnCodec::setting_received(const Setting& setting) {
  switch (setting.id) {
    case SettingId::header_table_size:
      encoder_.set_peer_table_size(setting.value);
      return;
    case SettingId::initial_window_size: {
      const std::int64_t change = static_cast<std::int64_t>(setting.value) - peer_initial_window_;
      peer_initial_window_ = setting.value;
      for (auto& [id, stream] : streams_) {
        if (!stream.send_window.grow(change)) return connection_error(ErrorCode::flow_control_error);
      }
      for (auto& [id, stream] : streams_) queue_for_sending(stream);
      return;
    }
    case SettingId::max_frame_size:
      writer_.set_peer_max_frame_size(setting.value);
      return;
    default:
      return;  // nothing this server does depends on the others
  }
}

void OwnCodec::ping_received(const FrameEvent& event) {
  events_.on_frame_received();
  if (event.ack()) {
    events_.on_ping_ack(event.ping_data);
  } else {
    queue_ack({.kind = Control::Kind::ping_ack, .payload = event.ping_data});
    if (terminated_with_) return;
  }
  frame_without_progress();
}

void OwnCodec::window_update_received(const FrameEvent& event) {
  events_.on_frame_received();
  const std::uint32_t id = event.stream_id;
  // Room for response data that waits for it moves things forward; any other is counted.
  bool data_waits = false;
  if (id == 0) {
    if (!send_window_.grow(event.window_increment)) {
      return connection_error(ErrorCode::flow_control_error);
    }
    data_waits = !send_queue_.empty();
  } else if (is_idle(id)) {
    return connection_error(ErrorCode::protocol_error);
  } else if (CodecStream* stream = find(id); stream != nullptr && !stream->reset) {
    if (!stream->send_window.grow(event.window_increment)) {
      return reset(*stream, ErrorCode::flow_control_error);
    }
    data_waits = stream->head_sent && stream->data != nullptr;
    queue_for_sending(*stream);
  }
  if (!data_waits) frame_without_progress();
}

void OwnCodec::frame_without_progress() {
  if (++frames_without_progress_ > limits::http2_max_frames_without_progress) {
    connection_error(ErrorCode::enhance_your_calm);
  }
}

// Streams the client resets: a bucket of limits::http2_reset_burst, refilled by
// limits::http2_resets_per_second for each whole second passed.
bool OwnCodec::take_reset_token() {
  const auto now = std::chrono::steady_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - reset_tokens_at_);
  if (seconds.count() > 0) {
    reset_tokens_ = std::min<std::uint64_t>(
        limits::http2_reset_burst,
        reset_tokens_ + static_cast<std::uint64_t>(seconds.count()) * limits::http2_resets_per_second);
    reset_tokens_at_ += seconds;
  }
  if (reset_tokens_ == 0) return false;
  --reset_tokens_;
  return true;
}

// ---- Streams ----

CodecStream* OwnCodec::find(std::uint32_t stream_id) noexcept {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

void OwnCodec::reset(CodecStream& stream, ErrorCode error) {
  if (stream.reset) return;
  stream.reset = true;
  stream.data = nullptr;
  queue_reset(stream.id, code(error));
}

void OwnCodec::queue_reset(std::uint32_t stream_id, std::uint32_t error_code) {
  queue_ack({.kind = Control::Kind::rst_stream, .stream_id = stream_id, .error_code = error_code});
}

void OwnCodec::close(CodecStream& stream) {
  const std::uint32_t id = stream.id;
  if (data_stream_ == &stream) data_stream_ = nullptr;
  streams_.erase(id);
  events_.on_stream_close(static_cast<std::int32_t>(id));
}

// END_STREAM has gone out on the stream.
void OwnCodec::end_local(CodecStream& stream) {
  stream.local_ended = true;
  stream.data = nullptr;
  events_.on_response_sent(static_cast<std::int32_t>(stream.id));
  // The session may have reset the stream meanwhile (the client still sends); the reset
  // closes it once it is out.
  if (stream.remote_ended && !stream.reset) close(stream);
}

void OwnCodec::queue_for_sending(CodecStream& stream) {
  if (stream.in_send_queue || !stream.data_sendable()) return;
  stream.in_send_queue = true;
  send_queue_.push_back(stream.id);
}

void OwnCodec::give_back(std::size_t bytes) {
  if (bytes > 0 && receive_window_.consume(bytes)) connection_window_update_due_ = true;
}

void OwnCodec::give_back(CodecStream& stream, std::size_t bytes) {
  if (bytes == 0 || !stream.receive_window.consume(bytes)) return;
  // A stream whose request has ended gets no more data: its window needs no update.
  if (stream.window_update_queued || stream.remote_ended || stream.reset) return;
  stream.window_update_queued = true;
  window_updates_.push_back(stream.id);
}

// ---- What the session asks ----

bool OwnCodec::submit_response(std::int32_t stream_id, std::span<const PlannedField> fields,
                               ResponseData* data) {
  CodecStream* stream = find(static_cast<std::uint32_t>(stream_id));
  if (stream == nullptr || stream->reset || stream->response_submitted || terminated_with_) {
    return false;
  }
  stream->response_submitted = true;
  stream->head_fields = fields;
  stream->data = data;
  heads_.push_back(stream->id);
  return true;
}

void OwnCodec::resume_data(std::int32_t stream_id) {
  CodecStream* stream = find(static_cast<std::uint32_t>(stream_id));
  if (stream == nullptr || !stream->data_deferred) return;
  stream->data_deferred = false;
  queue_for_sending(*stream);
}

void OwnCodec::submit_reset(std::int32_t stream_id, std::uint32_t error_code) {
  const auto id = static_cast<std::uint32_t>(stream_id);
  if (terminated_with_ || id == 0 || is_idle(id)) return;
  CodecStream* stream = find(id);
  if (stream == nullptr) return queue_reset(id, error_code);
  if (stream->reset) return;
  stream->reset = true;
  stream->data = nullptr;
  queue_reset(id, error_code);
}

bool OwnCodec::submit_ping(std::span<const std::uint8_t, 8> payload) {
  if (terminated_with_) return false;
  Control ping{.kind = Control::Kind::ping};
  std::copy(payload.begin(), payload.end(), ping.payload.begin());
  queue_control(ping);
  return true;
}

bool OwnCodec::submit_shutdown_notice() {
  if (terminated_with_ || final_goaway_last_id_) return false;
  queue_control({.kind = Control::Kind::goaway, .stream_id = max_window_size,
                 .error_code = code(ErrorCode::no_error)});
  return true;
}

bool OwnCodec::submit_final_goaway() {
  if (terminated_with_ || final_goaway_last_id_) return false;
  final_goaway_last_id_ = highest_stream_id_;
  queue_control({.kind = Control::Kind::goaway, .stream_id = highest_stream_id_,
                 .error_code = code(ErrorCode::no_error)});
  return true;
}

void OwnCodec::terminate(std::uint32_t error_code) {
  if (terminated_with_) return;
  terminated_with_ = error_code;
  // Nothing goes out after the GOAWAY, and nothing waits before it.
  controls_.clear();
  acks_queued_ = 0;
  window_updates_.clear();
  heads_.clear();
  send_queue_.clear();
}

void OwnCodec::consume(std::int32_t stream_id, std::size_t bytes) {
  give_back(bytes);
  if (CodecStream* stream = find(static_cast<std::uint32_t>(stream_id))) give_back(*stream, bytes);
}

void OwnCodec::consume_connection(std::size_t bytes) { give_back(bytes); }

// ---- Output ----

void OwnCodec::queue_control(const Control& control) {
  if (terminated_with_) return;
  controls_.push_back(control);
}

// An answer the client's frames make us queue: bounded, for a client that sends them while
// it does not read.
void OwnCodec::queue_ack(const Control& control) {
  if (terminated_with_) return;
  if (acks_queued_ >= limits::http2_max_outbound_acks) {
    return connection_error(ErrorCode::enhance_your_calm);
  }
  ++acks_queued_;
  controls_.push_back(control);
}

bool OwnCodec::produce(std::string& output, std::size_t limit) {
  try {
    if (!settings_written_) {
      settings_written_ = true;
      // No parameters: every setting keeps its initial value.
      FrameWriter::write_settings({}, {grow(output, FrameWriter::settings_size(0)),
                                       FrameWriter::settings_size(0)});
    }
    for (;;) {
      if (terminated_with_) break;
      if (!controls_.empty()) {
        write_controls(output);
        continue;
      }
      write_window_updates(output);
      if (output.size() >= limit) break;
      if (!heads_.empty()) {
        write_next_head(output);
        continue;
      }
      if (!write_next_data(output)) break;
    }
  } catch (...) {
    // An event or a data source failed: the fault is this server's, and the connection
    // ends at once.
    terminate(code(ErrorCode::internal_error));
    return false;
  }
  if (terminated_with_ && !terminate_goaway_written_) {
    terminate_goaway_written_ = true;
    write_goaway(output, highest_stream_id_, *terminated_with_);
  }
  return true;
}

void OwnCodec::write_controls(std::string& output) {
  while (!controls_.empty() && !terminated_with_) {
    const Control control = controls_.front();
    controls_.pop_front();
    if (control.kind != Control::Kind::ping && control.kind != Control::Kind::goaway) {
      --acks_queued_;
    }
    write_control(output, control);
  }
}

void OwnCodec::write_control(std::string& output, const Control& control) {
  switch (control.kind) {
    case Control::Kind::settings_ack:
      FrameWriter::write_settings_ack({grow(output, FrameWriter::settings_ack_size),
                                       FrameWriter::settings_ack_size});
      return;
    case Control::Kind::ping:
    case Control::Kind::ping_ack:
      FrameWriter::write_ping(control.payload, control.kind == Control::Kind::ping_ack,
                              {grow(output, FrameWriter::ping_size), FrameWriter::ping_size});
      return;
    case Control::Kind::goaway:
      write_goaway(output, control.stream_id, control.error_code);
      if (final_goaway_last_id_ && control.stream_id == *final_goaway_last_id_) {
        final_goaway_written_ = true;
      }
      return;
    case Control::Kind::rst_stream: {
      FrameWriter::write_rst_stream(control.stream_id, static_cast<ErrorCode>(control.error_code),
                                    {grow(output, FrameWriter::rst_stream_size),
                                     FrameWriter::rst_stream_size});
      history_.reset_sent(control.stream_id);
      events_.on_reset_sent(static_cast<std::int32_t>(control.stream_id));
      if (CodecStream* stream = find(control.stream_id)) close(*stream);
      return;
    }
  }
}

void OwnCodec::write_goaway(std::string& output, std::uint32_t last_stream_id,
                            std::uint32_t error_code) {
  FrameWriter::write_goaway(last_stream_id, static_cast<ErrorCode>(error_code), {},
                            {grow(output, FrameWriter::goaway_size(0)), FrameWriter::goaway_size(0)});
}

void OwnCodec::write_window_updates(std::string& output) {
  if (connection_window_update_due_) {
    connection_window_update_due_ = false;
    if (const std::uint32_t increment = receive_window_.take_update(); increment > 0) {
      FrameWriter::write_window_update(0, increment, {grow(output, FrameWriter::window_update_size),
                                                      FrameWriter::window_update_size});
    }
  }
  for (const std::uint32_t id : window_updates_) {
    CodecStream* stream = find(id);
    if (stream == nullptr) continue;
    stream->window_update_queued = false;
    if (stream->reset) continue;
    if (const std::uint32_t increment = stream->receive_window.take_update(); increment > 0) {
      FrameWriter::write_window_update(id, increment, {grow(output, FrameWriter::window_update_size),
                                                       FrameWriter::window_update_size});
    }
  }
  window_updates_.clear();
}

void OwnCodec::write_next_head(std::string& output) {
  const std::uint32_t id = heads_.front();
  heads_.pop_front();
  CodecStream* stream = find(id);
  if (stream == nullptr || stream->reset) return;
  const std::span<const PlannedField> fields = stream->head_fields;
  if (HpackEncoder::max_encoded_size(fields) > limits::http2_max_response_field_block) {
    stream->data = nullptr;
    events_.on_head_not_sent(static_cast<std::int32_t>(id));
    return;
  }
  const bool end_stream = stream->data == nullptr;
  const std::size_t room = writer_.max_headers_size(fields);
  const std::size_t at = output.size();
  const std::size_t written =
      writer_.write_headers(id, end_stream, fields, encoder_, {grow(output, room), room});
  output.resize(at + written);
  stream->head_sent = true;
  progress();
  if (end_stream) return end_local(*stream);
  queue_for_sending(*stream);
}

// One DATA frame of the next stream in turn; false when none can go now.
bool OwnCodec::write_next_data(std::string& output) {
  while (!send_queue_.empty() && send_window_.available() > 0) {
    const std::uint32_t id = send_queue_.front();
    send_queue_.pop_front();
    CodecStream* stream = find(id);
    if (stream == nullptr) continue;
    stream->in_send_queue = false;
    if (!stream->data_sendable()) continue;
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(
        {send_window_.available(), stream->send_window.available(),
         static_cast<std::int64_t>(writer_.peer_max_frame_size())}));
    const std::size_t at = output.size();
    std::uint8_t* frame = grow(output, frame_head_size + room);
    const ResponseData::Pulled pulled = stream->data->pull({frame + frame_head_size, room});
    const std::size_t length = std::min(pulled.length, room);
    if (length == 0 && !pulled.end) {
      output.resize(at);
      stream->data_deferred = true;
      continue;
    }
    FrameWriter::write_data_head(id, static_cast<std::uint32_t>(length), pulled.end,
                                 {frame, frame_head_size});
    output.resize(at + frame_head_size + length);
    send_window_.spend(length);
    stream->send_window.spend(length);
    progress();
    if (pulled.end) {
      end_local(*stream);
    } else {
      stream->data_deferred = pulled.deferred;
      queue_for_sending(*stream);
    }
    return true;
  }
  return false;
}

bool OwnCodec::finished() const noexcept {
  if (terminated_with_) return terminate_goaway_written_;
  const bool goaway = final_goaway_written_ || goaway_received_;
  return goaway && streams_.empty() && controls_.empty() && heads_.empty();
}

std::unique_ptr<ServerCodec> make_own_codec(CodecEvents& events) {
  return std::make_unique<OwnCodec>(events);
}

}  // namespace stavora::http2
