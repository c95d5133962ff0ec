// The HTTP/2 engine over libnghttp2: the session's server codec as libnghttp2 drives it, with
// this server's options (window updates as the application consumes, no closed streams
// kept, bounded acknowledgements, resets and CONTINUATION frames). Since libnghttp2 forgets
// a stream once it closes and drops later frames on it without a word, the engine looks at
// each frame head before libnghttp2 acts on it and answers frames on closed streams as the
// stream states require (stream_history).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http2/frame_scanner.h"
#include "http2/server_codec.h"
#include "http2/stream_history.h"

struct nghttp2_session;

namespace stavora::http2 {

class Nghttp2Codec final : public ServerCodec {
 public:
  // Check ready() before use: libnghttp2 may fail to make its session.
  explicit Nghttp2Codec(CodecEvents& events);
  ~Nghttp2Codec() override;
  Nghttp2Codec(const Nghttp2Codec&) = delete;
  Nghttp2Codec& operator=(const Nghttp2Codec&) = delete;

  bool ready() const noexcept { return session_ != nullptr; }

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
  friend struct Nghttp2Callbacks;

  // Hands `input` to libnghttp2; the GOAWAY code when it refuses it.
  std::optional<std::uint32_t> feed(std::span<const std::uint8_t> input);

  CodecEvents& events_;
  nghttp2_session* session_ = nullptr;
  FrameScanner scanner_;
  StreamHistory history_;
};

}  // namespace stavora::http2
