// Drives a server engine (ServerCodec) the way a session does, for tests: raw client bytes
// in, every event it calls recorded as a line ("header 1 :method=GET"), and what it writes
// read back by a client-side frame reader and HPACK decoder into one line per frame
// ("HEADERS 1 end_stream :status=200", "RST_STREAM 3 PROTOCOL_ERROR"), so that tests and the
// comparison of two engines look at what a client sees, never at raw HPACK bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http2/frame_reader.h"
#include "http2/hpack_decoder.h"
#include "http2/server_codec.h"
#include "raw_frame.h"

namespace stavora::http2::codec_testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An HPACK integer with an `prefix`-bit prefix, its first byte carrying `first_bits`.
inline std::string hpack_integer(std::uint8_t first_bits, int prefix, std::size_t value) {
  std::string out;
  const std::size_t max = (1u << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(first_bits | value);
    return out;
  }
  out += static_cast<char>(first_bits | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A field as a literal without indexing and with a new name, bytes as given: any name or
// value a test needs, valid or not.
inline std::string literal(std::string_view name, std::string_view value) {
  return hpack_integer(0x00, 4, 0) + hpack_integer(0x00, 7, name.size()) + std::string(name) +
         hpack_integer(0x00, 7, value.size()) + std::string(value);
}

inline std::string block_of(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) block += literal(name, value);
  return block;
}

inline Fields get_request(std::string path = "/") {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
}

namespace flag = frame_flag;

inline std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

inline std::string setting(SettingId id, std::uint32_t value) {
  const auto raw = static_cast<std::uint16_t>(id);
  return std::string{static_cast<char>(raw >> 8), static_cast<char>(raw)} + u32(value);
}

inline std::string settings_frame(std::string parameters = {}) { return frame(0x4, 0, 0, parameters); }

inline std::string client_start(std::string parameters = {}) {
  return std::string(client_preface) + settings_frame(std::move(parameters));
}

inline std::string headers_frame(std::uint32_t stream, const Fields& fields,
                                 std::uint8_t flags = flag::end_headers | flag::end_stream) {
  return frame(0x1, flags, stream, block_of(fields));
}

inline std::string data_frame(std::uint32_t stream, std::string_view data, bool end_stream = false) {
  return frame(0x0, end_stream ? flag::end_stream : 0, stream, data);
}

inline std::string window_update_frame(std::uint32_t stream, std::uint32_t increment) {
  return frame(0x8, 0, stream, u32(increment));
}

inline std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code) {
  return frame(0x3, 0, stream, u32(code));
}

inline std::string priority_frame(std::uint32_t stream, std::uint32_t depends_on) {
  return frame(0x2, 0, stream, u32(depends_on) + std::string(1, '\x0f'));
}

inline std::string ping_frame(std::string_view payload = "12345678", bool ack = false) {
  return frame(0x6, ack ? flag::ack : 0, 0, payload);
}

inline std::string error_name(std::uint32_t code) {
  static const char* const names[] = {"NO_ERROR",         "PROTOCOL_ERROR",      "INTERNAL_ERROR",
                                      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",  "STREAM_CLOSED",
                                      "FRAME_SIZE_ERROR", "REFUSED_STREAM",      "CANCEL",
                                      "COMPRESSION_ERROR", "CONNECT_ERROR",      "ENHANCE_YOUR_CALM"};
  return code < std::size(names) ? names[code] : "code " + std::to_string(code);
}

// Records every event as a line; hooks let a test act inside an event, as a session does.
class RecordingEvents final : public CodecEvents {
 public:
  std::vector<std::string> lines;
  std::size_t frames_received = 0;
  std::function<void(std::int32_t stream_id, bool end_stream)> on_head;
  std::function<void(std::int32_t stream_id)> on_close;
  std::function<void(std::int32_t stream_id)> on_sent;
  bool throw_on_head = false;

  void on_frame_received() override { ++frames_received; }
  void on_begin_request(std::int32_t id) override { add("begin " + std::to_string(id)); }
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override {
    add("header " + std::to_string(id) + " " + std::string(name) + "=" + std::string(value));
  }
  void on_request_head(std::int32_t id, bool end_stream) override {
    add("head " + std::to_string(id) + (end_stream ? " end_stream" : ""));
    if (throw_on_head) throw std::runtime_error("a failing step");
    if (on_head) on_head(id, end_stream);
  }
  void on_data(std::int32_t id, std::string_view data) override {
    // Data comes in pieces as it arrives; a test sees it joined per stream.
    const std::string prefix = "data " + std::to_string(id) + " ";
    if (!lines.empty() && lines.back().starts_with(prefix)) {
      lines.back() += data;
    } else {
      add(prefix + std::string(data));
    }
  }
  void on_end_of_body(std::int32_t id) override { add("end " + std::to_string(id)); }
  void on_stream_close(std::int32_t id) override {
    add("close " + std::to_string(id));
    if (on_close) on_close(id);
  }
  void on_response_sent(std::int32_t id) override {
    add("sent " + std::to_string(id));
    if (on_sent) on_sent(id);
  }
  void on_settings() override { add("settings"); }
  void on_ping_ack(std::span<const std::uint8_t, 8> payload) override {
    std::string line = "ping_ack ";
    line.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    lines.push_back(line);
  }
  void on_reset_sent(std::int32_t id) override { add("reset_sent " + std::to_string(id)); }
  void on_head_not_sent(std::int32_t id) override { add("head_not_sent " + std::to_string(id)); }

  // The lines since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

 private:
  void add(const std::string& line) { lines.push_back(line); }
};

// A response body handed out as the engine pulls it; `complete` once all of it is known.
class PulledBody final : public ResponseData {
 public:
  explicit PulledBody(std::string data = {}, bool complete = true)
      : data_(std::move(data)), complete_(complete) {}

  void append(std::string_view more, bool complete) {
    data_ += more;
    complete_ = complete;
  }

  Pulled pull(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer.data());
    offset_ += n;
    const bool all = offset_ == data_.size();
    return {n, all && complete_, all && !complete_ && n == 0};
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
  bool complete_;
};

// Reads what the server writes as a client does, one line per frame.
class OutputReader {
 public:
  OutputReader() { reader_.set_max_frame_size(largest_max_frame_size); }

  std::vector<std::string> read(std::string_view bytes) {
    std::vector<std::string> out;
    std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size());
    for (;;) {
      const FrameEvent event = reader_.next(input);
      if (event.kind == FrameEventKind::need_input) break;
      if (std::optional<std::string> line = describe(event)) out.push_back(std::move(*line));
    }
    return out;
  }

  // DATA payloads per stream, in full.
  std::string body(std::uint32_t stream) const {
    const auto it = std::find_if(bodies_.begin(), bodies_.end(),
                                 [&](const auto& entry) { return entry.first == stream; });
    return it == bodies_.end() ? std::string() : it->second;
  }

 private:
  struct Sink final : HpackFieldSink {
    std::string text;
    void on_field(const HpackField& field) override {
      text += " " + std::string(field.name) + "=" + std::string(field.value);
    }
  };

  std::optional<std::string> describe(const FrameEvent& event) {
    const std::string id = std::to_string(event.stream_id);
    switch (event.kind) {
      case FrameEventKind::connection_error:
        return "unreadable output: " + error_name(event.error_code);
      case FrameEventKind::data: {
        if (event.first_piece) data_length_ = 0;
        data_length_ += event.piece.size();
        append_body(event.stream_id, event.piece);
        if (!event.last_piece) return std::nullopt;
        return "DATA " + id + " " + std::to_string(data_length_) +
               (event.end_stream() ? " end_stream" : "");
      }
      case FrameEventKind::headers:
      case FrameEventKind::continuation: {
        if (event.kind == FrameEventKind::headers && event.first_piece) {
          block_.clear();
          block_end_stream_ = event.end_stream();
          block_frames_ = 0;
        }
        block_.append(reinterpret_cast<const char*>(event.piece.data()), event.piece.size());
        if (!event.last_piece) return std::nullopt;
        ++block_frames_;
        if (!event.end_headers()) return std::nullopt;
        Sink sink;
        const HpackDecoded decoded = decoder_.decode(
            {reinterpret_cast<const std::uint8_t*>(block_.data()), block_.size()}, 1 << 24, sink);
        std::string line = "HEADERS " + id + (block_end_stream_ ? " end_stream" : "");
        if (block_frames_ > 1) line += " frames=" + std::to_string(block_frames_);
        if (decoded.status != HpackStatus::ok) line += " bad block";
        return line + sink.text;
      }
      case FrameEventKind::rst_stream:
        return "RST_STREAM " + id + " " + error_name(event.error_code);
      case FrameEventKind::settings_end:
        return std::string("SETTINGS");
      case FrameEventKind::settings_ack:
        return std::string("SETTINGS ack");
      case FrameEventKind::ping:
        return std::string("PING") + (event.ack() ? " ack " : " ") +
               std::string(event.ping_data.begin(), event.ping_data.end());
      case FrameEventKind::goaway:
        return "GOAWAY last=" + std::to_string(event.last_stream_id) + " " +
               error_name(event.error_code);
      case FrameEventKind::window_update:
        return "WINDOW_UPDATE " + id + " " + std::to_string(event.window_increment);
      default:
        return "other frame";
    }
  }

  void append_body(std::uint32_t stream, std::span<const std::uint8_t> piece) {
    auto it = std::find_if(bodies_.begin(), bodies_.end(),
                           [&](const auto& entry) { return entry.first == stream; });
    if (it == bodies_.end()) it = bodies_.insert(bodies_.end(), {stream, {}});
    it->second.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }

  FrameReader reader_{FrameReader::Role::client};
  HpackDecoder decoder_;
  std::string block_;
  bool block_end_stream_ = false;
  std::size_t block_frames_ = 0;
  std::size_t data_length_ = 0;
  std::vector<std::pair<std::uint32_t, std::string>> bodies_;
};

// An engine with its recorder and a client-side reader of its output.
struct CodecDriver {
  explicit CodecDriver(std::unique_ptr<ServerCodec> (*make)(CodecEvents&)) : codec(make(events)) {}

  // Client bytes in; the GOAWAY code when the engine ends the connection.
  std::optional<std::uint32_t> feed(std::string_view bytes) {
    result = codec->receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return result;
  }

  // What the engine writes now, up to `limit` bytes at a time, as frame lines.
  std::vector<std::string> drain(std::size_t limit = 64 * 1024) {
    std::vector<std::string> out;
    for (;;) {
      std::string output;
      codec->produce(output, limit);
      if (output.empty()) return out;
      for (std::string& line : reader.read(output)) out.push_back(std::move(line));
    }
  }

  RecordingEvents events;
  std::unique_ptr<ServerCodec> codec;
  OutputReader reader;
  std::optional<std::uint32_t> result;
};

}  // namespace stavora::http2::codec_testing
