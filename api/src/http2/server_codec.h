// The HTTP/2 protocol engine of one server connection, behind one interface, so that the
// session (http2_session) is written once over either engine: libnghttp2, or our own frame
// layer and HPACK codec. The engine takes the bytes the client sends and tells the session
// what they mean (a request's fields, its data, a stream ending, the client's SETTINGS, a
// PING answer); it writes what the session asks for (a response's HEADERS and its DATA
// under flow control, RST_STREAM, PING, GOAWAY) and everything the protocol answers by
// itself (SETTINGS and PING acknowledgements, WINDOW_UPDATE as request data is consumed)
// into the connection's output. It does no I/O and keeps no clocks: reading, writing,
// time-outs and what the application may hold are the session's.
//
// What both engines guarantee the session:
// - the connection preface and the client's SETTINGS come first; anything else ends the
//   connection with PROTOCOL_ERROR;
// - a request's fields are checked before on_request_head(): lower-case names, the pseudo-
//   header fields a request needs and no others, none after a regular field, no
//   connection-specific fields, `te` only as "trailers", a content-length of digits that the
//   DATA then matches; a request that fails is answered with RST_STREAM PROTOCOL_ERROR by the
//   engine and the session hears nothing of it but on_stream_close() if it had begun;
// - frames on streams that have closed are answered as the stream states require (ignored
//   after our RST_STREAM, a connection error STREAM_CLOSED otherwise), and HEADERS that would
//   open a stream numbered below one already opened end the connection with PROTOCOL_ERROR;
// - what a client can make the engine queue or do is bounded: SETTINGS and PING answers and
//   our RST_STREAMs (limits::http2_max_outbound_acks), streams opened and reset at once
//   (limits::http2_reset_burst, http2_resets_per_second), CONTINUATION frames per field
//   block (limits::http2_max_continuations), the HPACK table (limits::hpack_table_size).
//
// Threads: an engine lives on its connection's worker thread; events are called from inside
// receive() and produce(), never later, and never from its constructor or destructor. An
// event may call back into the engine: the session consumes, resets, answers (431) and
// gives back a closed stream's data from inside receive(), and resets from inside produce().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http2/response_plan.h"

namespace stavora::http2 {

// What the engine tells the session. An event may throw: inside receive() the engine then
// ends the connection with GOAWAY INTERNAL_ERROR (receive() returns that code); inside
// produce(), produce() returns false.
class CodecEvents {
 public:
  // Any frame from the client: it is alive.
  virtual void on_frame_received() = 0;
  // A request's HEADERS frame has begun; its fields follow, then on_request_head().
  virtual void on_begin_request(std::int32_t stream_id) = 0;
  // One field of a request head, pseudo-header fields included, in the order sent. The
  // fields of trailers are not passed on.
  virtual void on_header(std::int32_t stream_id, std::string_view name,
                         std::string_view value) = 0;
  // The request head is whole; `end_stream`: no body follows.
  virtual void on_request_head(std::int32_t stream_id, bool end_stream) = 0;
  // Request data; it counts against the flow-control windows until consume() gives it back.
  virtual void on_data(std::int32_t stream_id, std::string_view data) = 0;
  // END_STREAM after the head (on DATA or trailers): the body is whole.
  virtual void on_end_of_body(std::int32_t stream_id) = 0;
  // The stream has closed (both sides ended, reset by either side, or the engine refused the
  // request); the engine forgets it after this call.
  virtual void on_stream_close(std::int32_t stream_id) = 0;
  // The last frame of a response (END_STREAM) has gone into the output.
  virtual void on_response_sent(std::int32_t stream_id) = 0;
  // A SETTINGS frame from the client, not an acknowledgement.
  virtual void on_settings() = 0;
  virtual void on_ping_ack(std::span<const std::uint8_t, 8> payload) = 0;
  // Our RST_STREAM for the stream has gone into the output.
  virtual void on_reset_sent(std::int32_t stream_id) = 0;
  // A response head could not be sent (its field block too large): the stream is left to
  // the session to reset.
  virtual void on_head_not_sent(std::int32_t stream_id) = 0;

 protected:
  ~CodecEvents() = default;
};

// The data of one response body, pulled by the engine as flow control and the frame size
// allow.
class ResponseData {
 public:
  struct Pulled {
    std::size_t length = 0;  // bytes copied
    bool end = false;        // nothing follows them: the stream ends with this frame
    bool deferred = false;   // nothing to give now: wait for resume_data()
  };
  // Copies at most `buffer.size()` bytes of the body into `buffer`; called from inside
  // produce(), and may throw as an event may.
  virtual Pulled pull(std::span<std::uint8_t> buffer) = 0;

 protected:
  ~ResponseData() = default;
};

class ServerCodec {
 public:
  virtual ~ServerCodec() = default;

  // Takes bytes from the client, calling the events as frames complete; nullopt while the
  // connection goes on, otherwise the error code of the GOAWAY that ends it (the session
  // calls terminate() with it).
  virtual std::optional<std::uint32_t> receive(std::span<const std::uint8_t> input) = 0;
  // Appends the frames that are due to `output` until it holds at least `limit` bytes or
  // nothing more is due; false on a failure that ends the connection at once.
  virtual bool produce(std::string& output, std::size_t limit) = 0;
  // The engine wants neither to read nor to write: after GOAWAY, the streams it names have
  // closed, or the connection was terminated and its GOAWAY is out.
  virtual bool finished() const noexcept = 0;

  // Queues the response head of an open stream, and its data when `data` is given (pulled
  // until it says `end`); false when the stream cannot take it. The session keeps `fields`
  // and `data` until on_stream_close() for the stream, so the engine may keep pointers.
  virtual bool submit_response(std::int32_t stream_id, std::span<const PlannedField> fields,
                               ResponseData* data) = 0;
  // The stream's data source, deferred, has data again.
  virtual void resume_data(std::int32_t stream_id) = 0;
  virtual void submit_reset(std::int32_t stream_id, std::uint32_t error_code) = 0;
  // PING; false when it cannot be queued.
  virtual bool submit_ping(std::span<const std::uint8_t, 8> payload) = 0;
  // GOAWAY naming the highest stream id, as a notice that the connection is to end.
  virtual bool submit_shutdown_notice() = 0;
  // GOAWAY NO_ERROR naming the last stream this connection took; none later is begun.
  virtual bool submit_final_goaway() = 0;
  // GOAWAY with `error_code`; nothing more is read, and the engine is finished once it is
  // out.
  virtual void terminate(std::uint32_t error_code) = 0;
  // Request data the application has used: the client may send that much more on the
  // stream and the connection (a WINDOW_UPDATE when enough is due).
  virtual void consume(std::int32_t stream_id, std::size_t bytes) = 0;
  // Request data of a stream that has closed, given back to the connection's window only.
  virtual void consume_connection(std::size_t bytes) = 0;
};

enum class CodecKind : std::uint8_t { nghttp2, own };

// The engine for new connections: our own, unless the environment variable
// STAVORA_HTTP2_CODEC says "nghttp2" (libnghttp2, the engine of earlier releases, kept as
// the reference the tests compare ours with and as a way back); read once.
CodecKind configured_codec_kind() noexcept;

// A server engine with this server's SETTINGS queued; null when it cannot be made.
std::unique_ptr<ServerCodec> make_nghttp2_codec(CodecEvents& events);
std::unique_ptr<ServerCodec> make_own_codec(CodecEvents& events);
std::unique_ptr<ServerCodec> make_server_codec(CodecKind kind, CodecEvents& events);

}  // namespace stavora::http2
