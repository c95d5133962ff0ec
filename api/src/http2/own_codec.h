// Our own HTTP/2 server engine behind the session's interface (server_codec.h): the frame
// reader and writer, the HPACK decoder and encoder, and around them what RFC 9113 asks of a
// server connection: the SETTINGS exchange, stream states, field blocks gathered from
// HEADERS and CONTINUATION frames, request checks (request_fields), flow control both ways,
// responses written as the windows allow and fairly between streams, PING, RST_STREAM and
// GOAWAY. It answers on its own what the protocol answers (acknowledgements, WINDOW_UPDATE
// as request data is used, RST_STREAM for a malformed request, GOAWAY for a connection
// error), and bounds what a client can make it do: acknowledgements and resets queued,
// streams reset by the client (rapid reset), CONTINUATION frames per block, and frames in a
// row that move nothing forward (limits.h says how much and why).
//
// Output is written straight into the session's buffer: a response's HEADERS encoded in
// place, its DATA pulled from the application into the frame that carries it.
//
// Threads: an engine lives on its connection's worker thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "http2/codec_stream.h"
#include "http2/frame_reader.h"
#include "http2/frame_writer.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"
#include "http2/request_fields.h"
#include "http2/server_codec.h"
#include "http2/stream_history.h"

namespace stavora::http2 {

class OwnCodec final : public ServerCodec {
 public:
  explicit OwnCodec(CodecEvents& events);

  std::optional<std::uint32_t> receive(std::span<const std::uint8_t> input) override;
  bool produce(std::string& output, std::size_t limit) override;
  bool finished() const noexcept override;

  bool submit_response(std::int32_t stream_id, std::span<const PlannedField> fields,
                       ResponseData* data) override;
  void resume_data(std::int32_t stream_id) override;
  void submit_reset(std::int32_t stream_id, std::uint32_t error_code) override;
  bool submit_ping(std::span<const std::uint8_t, 8> payload) override;
  bool submit_shutdown_notice() override;
  bool submit_final_goaway() override;
  void terminate(std::uint32_t error_code) override;
  void consume(std::int32_t stream_id, std::size_t bytes) override;
  void consume_connection(std::size_t bytes) override;

 private:
  // A frame this end sends that is not a response's: queued in order, written first.
  struct Control {
    enum class Kind : std::uint8_t { settings_ack, ping, ping_ack, rst_stream, goaway };
    Kind kind{};
    std::uint32_t stream_id = 0;  // rst_stream; goaway: the last stream id
    std::uint32_t error_code = 0;
    std::array<std::uint8_t, 8> payload{};
  };
  // What a field block being gathered is for.
  enum class BlockUse : std::uint8_t { request_head, trailers, discard };
  class FieldSink;

  // Input.
  void handle(const FrameEvent& event);
  void field_block_piece(const FrameEvent& event);
  void begin_field_block(const FrameEvent& event);
  BlockUse use_of_headers_on(std::uint32_t stream_id, const FrameEvent& event);
  void field_block_done(std::span<const std::uint8_t> block);
  void request_head_done(CodecStream& stream, bool malformed, bool too_large);
  void trailers_done(CodecStream& stream, bool malformed);
  void data_piece(const FrameEvent& event);
  void begin_data(const FrameEvent& event);
  void data_frame_done(const FrameEvent& event);
  void end_of_body(CodecStream& stream);
  void stream_error(const FrameEvent& event);
  void rst_stream_received(const FrameEvent& event);
  void setting_received(const Setting& setting);
  void ping_received(const FrameEvent& event);
  void window_update_received(const FrameEvent& event);
  void frame_without_progress();
  void progress() noexcept { frames_without_progress_ = 0; }
  void connection_error(ErrorCode code);
  bool is_idle(std::uint32_t stream_id) const noexcept;

  // Streams.
  CodecStream* find(std::uint32_t stream_id) noexcept;
  void reset(CodecStream& stream, ErrorCode code);
  void queue_reset(std::uint32_t stream_id, std::uint32_t error_code);
  void close(CodecStream& stream);
  void end_local(CodecStream& stream);
  void queue_for_sending(CodecStream& stream);
  void give_back(std::size_t bytes);
  void give_back(CodecStream& stream, std::size_t bytes);
  bool take_reset_token();

  // Output.
  void queue_control(const Control& control);
  void queue_ack(const Control& control);
  void write_controls(std::string& output);
  void write_control(std::string& output, const Control& control);
  void write_window_updates(std::string& output);
  void write_next_head(std::string& output);
  bool write_next_data(std::string& output);
  void write_goaway(std::string& output, std::uint32_t last_stream_id, std::uint32_t code);

  CodecEvents& events_;
  FrameReader reader_{FrameReader::Role::server};
  FrameWriter writer_;
  HpackDecoder decoder_;
  HpackEncoder encoder_;
  StreamHistory history_;
  RequestFields request_fields_;

  std::unordered_map<std::uint32_t, CodecStream> streams_;
  std::uint32_t highest_stream_id_ = 0;  // of the streams the client has opened
  std::int64_t peer_initial_window_ = 65535;
  ReceiveWindow receive_window_;
  bool connection_window_update_due_ = false;
  SendWindow send_window_{65535};

  // The field block being gathered, when it spans frames.
  std::vector<std::uint8_t> block_;
  std::uint32_t block_stream_id_ = 0;
  BlockUse block_use_ = BlockUse::discard;
  bool block_end_stream_ = false;
  std::size_t block_continuations_ = 0;
  // A stream the reader found at fault before its HEADERS frame's block: the block that
  // follows is decoded and dropped.
  std::uint32_t refused_headers_stream_ = 0;

  // The DATA frame being read.
  CodecStream* data_stream_ = nullptr;  // null when its data is dropped
  std::size_t data_delivered_ = 0;      // of the frame, passed on to the session

  // Output waiting.
  bool settings_written_ = false;
  std::deque<Control> controls_;
  std::size_t acks_queued_ = 0;
  std::vector<std::uint32_t> window_updates_;  // streams with one due
  std::deque<std::uint32_t> heads_;            // streams whose response head waits
  std::deque<std::uint32_t> send_queue_;       // streams with data to send, in turn

  // Bounds on the client.
  std::size_t frames_without_progress_ = 0;
  std::uint64_t reset_tokens_;
  std::chrono::steady_clock::time_point reset_tokens_at_;

  // The connection's end.
  bool goaway_received_ = false;
  std::optional<std::uint32_t> final_goaway_last_id_;  // once the final GOAWAY is queued
  bool final_goaway_written_ = false;
  std::optional<std::uint32_t> terminated_with_;
  bool terminate_goaway_written_ = false;
};

}  // namespace stavora::http2
