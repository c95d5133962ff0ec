// What a frame reader makes of a byte stream, one line per event, the pieces of a frame's
// data or fragment put together ("data 1 'hello' length=5 end_stream"), so that tests and
// the fuzz harness can compare readings of one stream cut into different pieces. Reading
// also checks what must hold however the stream is cut: each piece handed out is the input
// just used (a view, never a copy, never past the input), need_input comes only once the
// input is used up, the pieces of a frame come first to last within its length, and a
// connection error stays.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http2/frame_reader.h"

namespace stavora::http2 {

inline std::string printable(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) {
    if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '\'') {
      out += static_cast<char>(byte);
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    }
  }
  return out;
}

struct FrameTranscript {
  std::vector<std::string> lines;
  std::string fault;  // the first broken rule, if any
};

class FrameTranscriber {
 public:
  explicit FrameTranscriber(FrameReader& reader) : reader_(reader) {}

  // Reads one piece of the stream, as far as it goes.
  void read(std::span<const std::uint8_t> input) {
    if (stopped_) return;
    for (;;) {
      const std::span<const std::uint8_t> before = input;
      const FrameEvent event = reader_.next(input);
      if (input.data() + input.size() != before.data() + before.size() ||
          input.size() > before.size()) {
        return broken("the input left is not the end of the input given");
      }
      if (event.kind == FrameEventKind::need_input) {
        if (!input.empty()) return broken("need_input with input left");
        return;
      }
      if (!event.piece.empty() &&
          (event.piece.data() < before.data() || event.piece.data() + event.piece.size() != input.data())) {
        return broken("a piece that is not the input just used");
      }
      take(event);
      if (event.kind == FrameEventKind::connection_error) {
        std::span<const std::uint8_t> rest = input;
        const FrameEvent again = reader_.next(rest);
        if (again.kind != FrameEventKind::connection_error || again.error_code != event.error_code ||
            rest.size() != input.size()) {
          return broken("a connection error that does not stay");
        }
        stopped_ = true;
        return;
      }
    }
  }

  void read(std::string_view input) {
    read({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  }

  const FrameTranscript& transcript() const { return transcript_; }

 private:
  void broken(const char* what) {
    if (transcript_.fault.empty()) transcript_.fault = what;
    stopped_ = true;
  }

  void take(const FrameEvent& event) {
    switch (event.kind) {
      case FrameEventKind::data:
      case FrameEventKind::headers:
      case FrameEventKind::push_promise:
      case FrameEventKind::continuation:
        return take_piece(event);
      default:
        break;
    }
    if (in_frame_) return broken("another event before a frame's last piece");
    std::string line;
    const std::string stream = std::to_string(event.stream_id);
    const std::string code = std::to_string(event.error_code);
    switch (event.kind) {
      case FrameEventKind::connection_error: line = "connection_error " + code; break;
      case FrameEventKind::stream_error: line = "stream_error " + stream + " " + code; break;
      case FrameEventKind::priority:
        line = "priority " + stream + priority_text(event.priority);
        break;
      case FrameEventKind::rst_stream: line = "rst_stream " + stream + " " + code; break;
      case FrameEventKind::setting:
        line = "setting " + std::to_string(static_cast<int>(event.setting.id)) + "=" +
               std::to_string(event.setting.value);
        break;
      case FrameEventKind::settings_end: line = "settings_end"; break;
      case FrameEventKind::settings_ack: line = "settings_ack"; break;
      case FrameEventKind::ping:
        line = "ping '" + printable(event.ping_data) + "'" + (event.ack() ? " ack" : "");
        break;
      case FrameEventKind::goaway:
        line = "goaway " + std::to_string(event.last_stream_id) + " " + code;
        break;
      case FrameEventKind::window_update:
        line = "window_update " + stream + " " + std::to_string(event.window_increment);
        break;
      case FrameEventKind::unknown: line = "unknown"; break;
      default: return broken("an event of no kind");
    }
    transcript_.lines.push_back(line);
  }

  static std::string priority_text(const PriorityFields& priority) {
    return " depends_on=" + std::to_string(priority.depends_on) +
           " weight=" + std::to_string(priority.weight) + (priority.exclusive ? " exclusive" : "");
  }

  void take_piece(const FrameEvent& event) {
    if (event.first_piece == in_frame_) return broken("first piece out of turn");
    if (event.first_piece) {
      in_frame_ = true;
      content_.clear();
    }
    content_ += printable(event.piece);
    received_ += event.piece.size();
    if (received_ > event.length) return broken("pieces longer than their frame");
    if (!event.last_piece) return;
    in_frame_ = false;
    received_ = 0;
    static constexpr const char* names[] = {"data", "headers", "", "", "", "push_promise",
                                            "", "", "", "continuation"};
    const auto type = static_cast<std::size_t>(event.kind == FrameEventKind::data ? 0
                                               : event.kind == FrameEventKind::headers ? 1
                                               : event.kind == FrameEventKind::push_promise ? 5
                                                                                           : 9);
    std::string line = std::string(names[type]) + " " + std::to_string(event.stream_id);
    if (event.kind == FrameEventKind::push_promise) {
      line += " promised=" + std::to_string(event.promised_stream_id);
    }
    line += " '" + content_ + "'";
    if (event.kind == FrameEventKind::data) line += " length=" + std::to_string(event.length);
    if (event.has_priority) line += priority_text(event.priority);
    if (event.kind == FrameEventKind::data || event.kind == FrameEventKind::headers) {
      if (event.end_stream()) line += " end_stream";
    }
    if (event.kind != FrameEventKind::data && event.end_headers()) line += " end_headers";
    transcript_.lines.push_back(line);
  }

  FrameReader& reader_;
  FrameTranscript transcript_;
  bool stopped_ = false;
  bool in_frame_ = false;
  std::size_t received_ = 0;
  std::string content_;
};

// The transcript of `stream` read in pieces of `piece_size` bytes (all at once for 0).
inline FrameTranscript read_in_pieces(FrameReader::Role role, std::string_view stream,
                                      std::size_t piece_size = 0) {
  FrameReader reader(role);
  FrameTranscriber transcriber(reader);
  if (piece_size == 0) piece_size = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += piece_size) {
    transcriber.read(stream.substr(at, piece_size));
  }
  return transcriber.transcript();
}

// The same, cut in two at `split`.
inline FrameTranscript read_split(FrameReader::Role role, std::string_view stream,
                                  std::size_t split) {
  FrameReader reader(role);
  FrameTranscriber transcriber(reader);
  transcriber.read(stream.substr(0, split));
  transcriber.read(stream.substr(split));
  return transcriber.transcript();
}

}  // namespace stavora::http2
