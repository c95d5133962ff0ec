#include "http2/nghttp2_codec.h"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http/limits.h"

namespace stavora::http2 {

// The entry points libnghttp2 calls while it parses input (mem_recv) or produces output
// (mem_send); they run inside those calls and pass what happened on to the session.
struct Nghttp2Callbacks {
  static Nghttp2Codec& codec_of(void* user_data) { return *static_cast<Nghttp2Codec*>(user_data); }
  static CodecEvents& events_of(void* user_data) { return codec_of(user_data).events_; }

  // No exception crosses libnghttp2's frames: one thrown by an event (an illegal stream
  // transition, memory running out) fails the libnghttp2 call, which ends the connection.
  template <typename Step>
  static auto guarded(Step&& step) noexcept {
    using Result = decltype(step());
    try {
      if constexpr (std::is_void_v<Result>) {
        step();
        return 0;
      } else {
        return step();
      }
    } catch (...) {
      return static_cast<std::conditional_t<std::is_void_v<Result>, int, Result>>(
          NGHTTP2_ERR_CALLBACK_FAILURE);
    }
  }

  static bool is_request(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      if (is_request(frame)) events_of(user_data).on_begin_request(frame->hd.stream_id);
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void* user_data) {
    // Fields of trailers are not part of the request head; they are dropped.
    return guarded([&] {
      if (is_request(frame)) {
        events_of(user_data).on_header(
            frame->hd.stream_id, {reinterpret_cast<const char*>(name), name_length},
            {reinterpret_cast<const char*>(value), value_length});
      }
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { frame_received(events_of(user_data), frame); });
  }

  static void frame_received(CodecEvents& events, const nghttp2_frame* frame) {
    events.on_frame_received();
    const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!ack) events.on_settings();
        break;
      case NGHTTP2_PING:
        if (ack) events.on_ping_ack(std::span<const std::uint8_t, 8>(frame->ping.opaque_data));
        break;
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          events.on_request_head(frame->hd.stream_id, end_stream);
        } else if (end_stream) {
          events.on_end_of_body(frame->hd.stream_id);
        }
        break;
      case NGHTTP2_DATA:
        if (end_stream) events.on_end_of_body(frame->hd.stream_id);
        break;
      default:
        break;
    }
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // Frames the client sent before it saw the reset are ignored from now on.
        codec_of(user_data).history_.reset_sent(static_cast<std::uint32_t>(frame->hd.stream_id));
        events_of(user_data).on_reset_sent(frame->hd.stream_id);
        return;
      }
      const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
        events_of(user_data).on_response_sent(frame->hd.stream_id);
      }
    });
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int error,
                               void* user_data) {
    // A response head libnghttp2 cannot send (larger than a header block may be) would leave
    // the client waiting for ever.
    return guarded([&] {
      if (frame->hd.type == NGHTTP2_HEADERS && error != NGHTTP2_ERR_STREAM_CLOSED &&
          error != NGHTTP2_ERR_STREAM_CLOSING) {
        events_of(user_data).on_head_not_sent(frame->hd.stream_id);
      }
    });
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data) {
    return guarded([&] {
      events_of(user_data).on_data(stream_id, {reinterpret_cast<const char*>(data), length});
    });
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    return guarded([&] { events_of(user_data).on_stream_close(stream_id); });
  }

  // The data source of a response body: hands libnghttp2 as much as the flow-control window
  // and the frame size allow, and defers while the body has nothing to give.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    return guarded([&]() -> ssize_t {
      const ResponseData::Pulled pulled =
          static_cast<ResponseData*>(source->ptr)->pull({buffer, length});
      if (pulled.deferred) return NGHTTP2_ERR_DEFERRED;
      if (pulled.end) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(pulled.length);
    });
  }
};

namespace {

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const noexcept {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};

nghttp2_session* new_server_session(void* user_data) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  nghttp2_option* raw_option = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return nullptr;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  if (nghttp2_option_new(&raw_option) != 0) return nullptr;
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);

  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks,
                                                          Nghttp2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, Nghttp2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks,
                                                       Nghttp2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks,
                                                       Nghttp2Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(raw_callbacks,
                                                           Nghttp2Callbacks::on_frame_not_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      raw_callbacks, Nghttp2Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks,
                                                         Nghttp2Callbacks::on_stream_close);

  // Window updates follow what the application has read, not what has arrived.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);
  // Closed streams are not kept for the priority tree.
  nghttp2_option_set_no_closed_streams(raw_option, 1);
  nghttp2_option_set_max_outbound_ack(raw_option, limits::http2_max_outbound_acks);
  nghttp2_option_set_stream_reset_rate_limit(raw_option, limits::http2_reset_burst,
                                             limits::http2_resets_per_second);
  nghttp2_option_set_max_continuations(raw_option, limits::http2_max_continuations);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, raw_callbacks, user_data, raw_option) != 0) {
    return nullptr;
  }
  // The first SETTINGS frame carries no parameters: every setting keeps its initial value.
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) != 0) {
    nghttp2_session_del(session);
    return nullptr;
  }
  return session;
}

// Header fields of a response that libnghttp2 gets without a heap array.
constexpr std::size_t usual_response_fields = 24;

// The GOAWAY for input libnghttp2 refused: an event that failed is this server's fault.
std::uint32_t goaway_for_refused_input(ssize_t error) {
  return error == NGHTTP2_ERR_CALLBACK_FAILURE ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR;
}

}  // namespace

Nghttp2Codec::Nghttp2Codec(CodecEvents& events)
    : events_(events), session_(new_server_session(this)) {}

Nghttp2Codec::~Nghttp2Codec() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::optional<std::uint32_t> Nghttp2Codec::feed(std::span<const std::uint8_t> input) {
  const ssize_t taken = nghttp2_session_mem_recv(session_, input.data(), input.size());
  // Not HTTP/2, or a client that floods us: the connection ends.
  if (taken < 0) return goaway_for_refused_input(taken);
  return std::nullopt;
}

std::optional<std::uint32_t> Nghttp2Codec::receive(std::span<const std::uint8_t> input) {
  // Frames that need an answer on streams libnghttp2 no longer holds are judged here, each
  // once libnghttp2 has seen every frame before it.
  std::size_t scanned = 0;
  std::size_t fed = 0;
  while (scanned < input.size()) {
    const FrameScanner::Found found = scanner_.next(input.subspan(scanned));
    if (!found.head) break;
    scanned += found.before_last_head_byte + 1;
    if (!history_.needs_judging(*found.head)) continue;
    const std::size_t before_head_end = scanned - 1;
    if (auto refused = feed(input.subspan(fed, before_head_end - fed))) return refused;
    fed = before_head_end;
    const bool open = nghttp2_session_find_stream(
                          session_, static_cast<std::int32_t>(found.head->stream_id)) != nullptr;
    switch (history_.judge(*found.head, open)) {
      case StreamHistory::Verdict::pass:
        break;
      case StreamHistory::Verdict::stream_closed:
        return NGHTTP2_STREAM_CLOSED;
      case StreamHistory::Verdict::protocol_error:
        return NGHTTP2_PROTOCOL_ERROR;
    }
  }
  return feed(input.subspan(fed));
}

bool Nghttp2Codec::produce(std::string& output, std::size_t limit) {
  while (output.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Nghttp2Codec::finished() const noexcept {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

bool Nghttp2Codec::submit_response(std::int32_t stream_id, std::span<const PlannedField> fields,
                                   ResponseData* data) {
  // The fields of a usual response fit on the stack; more go to the heap.
  std::array<nghttp2_nv, usual_response_fields> fields_on_stack;
  std::vector<nghttp2_nv> fields_on_heap;
  std::span<nghttp2_nv> nvs(fields_on_stack.data(), fields.size());
  if (fields.size() > fields_on_stack.size()) {
    fields_on_heap.resize(fields.size());
    nvs = fields_on_heap;
  }
  std::transform(fields.begin(), fields.end(), nvs.begin(), [](const PlannedField& field) {
    // libnghttp2 keeps these pointers, not copies, and never writes through them: the
    // session keeps the fields while the stream is open.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data())),
                      field.name.size(), field.value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  });
  nghttp2_data_provider provider{};
  provider.source.ptr = data;
  provider.read_callback = Nghttp2Callbacks::read_body;
  return nghttp2_submit_response(session_, stream_id, nvs.data(), nvs.size(),
                                 data == nullptr ? nullptr : &provider) == 0;
}

void Nghttp2Codec::resume_data(std::int32_t stream_id) {
  nghttp2_session_resume_data(session_, stream_id);
}

void Nghttp2Codec::submit_reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

bool Nghttp2Codec::submit_ping(std::span<const std::uint8_t, 8> payload) {
  return nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, payload.data()) == 0;
}

bool Nghttp2Codec::submit_shutdown_notice() {
  return nghttp2_submit_shutdown_notice(session_) == 0;
}

bool Nghttp2Codec::submit_final_goaway() {
  return nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                               nghttp2_session_get_last_proc_stream_id(session_),
                               NGHTTP2_NO_ERROR, nullptr, 0) == 0;
}

void Nghttp2Codec::terminate(std::uint32_t error_code) {
  nghttp2_session_terminate_session(session_, error_code);
}

void Nghttp2Codec::consume(std::int32_t stream_id, std::size_t bytes) {
  nghttp2_session_consume(session_, stream_id, bytes);
}

void Nghttp2Codec::consume_connection(std::size_t bytes) {
  nghttp2_session_consume_connection(session_, bytes);
}

std::unique_ptr<ServerCodec> make_nghttp2_codec(CodecEvents& events) {
  auto codec = std::make_unique<Nghttp2Codec>(events);
  if (!codec->ready()) return nullptr;
  return codec;
}

}  // namespace stavora::http2
