/*
 * Checks the bytes that FrameWriter produces, directly where the expected frame can be written out
 * and through FrameReader and HpackDecoder where it can't. Each test sizes its buffer with the
 * writer's own size function or constant and goes through `written`, which cuts the buffer to the
 * size the writer reports. Control frames are compared with payloads spelled out by hand, DATA
 * with frames cut from the same text, and a field block is read back, joined from its frames and
 * decoded.
 */
#include "http2/frame_writer.h"

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hpack_reference.h"
#include "http2/frame_reader.h"
#include "http2/hpack_decoder.h"
#include "raw_frame.h"

namespace stavora::http2 {
namespace {

using Out = std::span<std::uint8_t>;

// Runs `write` on a buffer of `room` bytes and returns what it says it wrote.
std::string written(std::size_t room, const std::function<std::size_t(Out)>& write) {
  // The filler is neither zero nor a letter, so a byte that the writer counts but never sets
  // differs from the expected frame instead of passing for one of its zeros.
  std::string out(room, '\xee');
  const std::size_t size = write({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_LE(size, room);
  out.resize(size);
  return out;
}

TEST(FrameWriterTest, WritesEachControlFrame) {
  const std::array<std::uint8_t, 8> ping_data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  const std::vector<Setting> settings = {{SettingId::max_concurrent_streams, 100},
                                         {SettingId::initial_window_size, 0x7fffffff}};
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // `written` runs while this table is built, before any trace is set. Payloads with zero bytes
  // are given an explicit length, as a plain literal would end at its first zero. In "settings"
  // the 12 bytes are two entries of 6: id 3 with 0x64 = 100, then id 4 with 0x7fffffff.
  const std::vector<Case> cases = {
      {"settings",
       written(FrameWriter::settings_size(2),
               [&](Out out) { return FrameWriter::write_settings(settings, out); }),
       frame(0x4, 0, 0, std::string("\0\x03\0\0\0\x64\0\x04\x7f\xff\xff\xff", 12))},
      {"no settings", written(FrameWriter::settings_size(0),
                              [&](Out out) { return FrameWriter::write_settings({}, out); }),
       frame(0x4, 0, 0, "")},
      {"settings ack", written(FrameWriter::settings_ack_size, FrameWriter::write_settings_ack),
       frame(0x4, 0x1, 0, "")},
      {"ping", written(FrameWriter::ping_size,
                       [&](Out out) { return FrameWriter::write_ping(ping_data, false, out); }),
       frame(0x6, 0, 0, "abcdefgh")},
      {"ping answer", written(FrameWriter::ping_size,
                              [&](Out out) { return FrameWriter::write_ping(ping_data, true, out); }),
       frame(0x6, 0x1, 0, "abcdefgh")},
      {"goaway", written(FrameWriter::goaway_size(0), [&](Out out) {
         return FrameWriter::write_goaway(7, ErrorCode::no_error, "", out);
       }), frame(0x7, 0, 0, std::string("\0\0\0\x07\0\0\0\0", 8))},
      {"goaway with debug data", written(FrameWriter::goaway_size(4), [&](Out out) {
         return FrameWriter::write_goaway(0x7fffffff, ErrorCode::enhance_your_calm, "slow", out);
       }), frame(0x7, 0, 0, std::string("\x7f\xff\xff\xff\0\0\0\x0b" "slow", 12))},
      {"rst_stream", written(FrameWriter::rst_stream_size, [&](Out out) {
         return FrameWriter::write_rst_stream(5, ErrorCode::cancel, out);
       }), frame(0x3, 0, 5, std::string("\0\0\0\x08", 4))},
      {"window update", written(FrameWriter::window_update_size, [&](Out out) {
         return FrameWriter::write_window_update(0, 0x7fffffff, out);
       }), frame(0x8, 0, 0, "\x7f\xff\xff\xff")},
      {"data head", written(frame_head_size, [&](Out out) {
         // Just the head is written, so the 9 bytes are spelled out: length 0x004000 = 16384, type
         // 0, flag 1 for END_STREAM, stream 3.
         return FrameWriter::write_data_head(3, 16384, true, out);
       }), std::string("\0\x40\0\0\x01\0\0\0\x03", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bytes, c.expected);
  }
}

// Bytes that do not repeat, so that a piece moved to the wrong place shows.
std::string unrepeated(std::size_t size, unsigned seed) {
  // A given size and seed yield the same text on each run, so a failure can be repeated.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

TEST(FrameWriterTest, SplitsDataAtThePeersFrameSize) {
  struct Case {
    std::uint32_t peer_max;
    std::size_t size;
    bool end_stream;
    std::vector<std::size_t> frames;
  };
  // An empty body still takes one frame, which carries END_STREAM. 40000 bytes at 16384 leave
  // 40000 - 2 * 16384 = 7232 for the third frame; 40001 at 20000 leave a last frame of 1 byte.
  const std::vector<Case> cases = {
      {16384, 0, true, {0}},
      {16384, 5, false, {5}},
      {16384, 16384, true, {16384}},
      {16384, 40000, true, {16384, 16384, 7232}},
      {20000, 40001, true, {20000, 20000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FrameWriter writer;
    writer.set_peer_max_frame_size(c.peer_max);
    const std::string data = unrepeated(c.size, static_cast<unsigned>(c.size));
    const std::string bytes = written(writer.data_size(c.size), [&](Out out) {
      return writer.write_data(9, bytes_of(data), c.end_stream, out);
    });
    // For DATA the announced size has to be exact, not just large enough.
    EXPECT_EQ(bytes.size(), writer.data_size(c.size));
    std::string expected;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const bool last = i + 1 == c.frames.size();
      // END_STREAM belongs on the last frame alone; on an earlier one it would end the stream with
      // data still to come.
      expected += frame(0x0, last && c.end_stream ? 0x1 : 0, 9, data.substr(at, c.frames[i]));
      at += c.frames[i];
    }
    EXPECT_EQ(bytes, expected);
  }
}

// A field block past the peer's frame size goes on in CONTINUATION frames of that size; the
// frames read back to the same block, which decodes to the same fields.
TEST(FrameWriterTest, SplitsAFieldBlockAtThePeersFrameSize) {
  for (const std::uint32_t peer_max : {16384u, 20000u}) {
    // The shortest HPACK Huffman code has 5 bits, so 45000 letters need at least 28125 bytes and
    // take more than one frame under either limit.
    for (const std::size_t value_size : {10u, 16370u, 16400u, 45000u}) {
      SCOPED_TRACE(std::to_string(peer_max) + " " + std::to_string(value_size));
      FrameWriter writer;
      writer.set_peer_max_frame_size(peer_max);
      HpackEncoder encoder;
      const std::string value = unrepeated(value_size, static_cast<unsigned>(value_size));
      const std::vector<PlannedField> fields = {{":status", "200"}, {"x-large", value}};
      const std::string bytes = written(writer.max_headers_size(fields), [&](Out out) {
        return writer.write_headers(11, true, fields, encoder, out);
      });

      // The reader as the peer that announced `peer_max`.
      FrameReader reader(FrameReader::Role::client);
      reader.set_max_frame_size(peer_max);
      // A server's first frame on a connection is SETTINGS, so an empty one goes in front; its
      // event is skipped in the loop.
      const std::string stream = frame(0x4, 0, 0, "") + bytes;
      std::span<const std::uint8_t> input = bytes_of(stream);
      std::string block;
      std::size_t frames = 0;
      bool ended = false;
      for (FrameEvent event = reader.next(input); event.kind != FrameEventKind::need_input;
           event = reader.next(input)) {
        if (event.kind == FrameEventKind::settings_end) continue;
        // `frames` counts finished frames, so the later pieces of the first frame are still
        // expected to be `headers`.
        ASSERT_TRUE(event.kind == (frames == 0 ? FrameEventKind::headers : FrameEventKind::continuation));
        ASSERT_FALSE(ended);
        EXPECT_EQ(event.stream_id, 11u);
        EXPECT_LE(event.length, peer_max);
        // CONTINUATION has no END_STREAM flag, so the stream's end is looked for on the HEADERS
        // frame.
        if (frames == 0) {
          EXPECT_TRUE(event.end_stream());
        }
        block.append(reinterpret_cast<const char*>(event.piece.data()), event.piece.size());
        if (event.last_piece) {
          ++frames;
          ended = event.end_headers();
          // Every frame but the last is full.
          if (!ended) {
            EXPECT_EQ(event.length, peer_max);
          }
        }
      }
      EXPECT_TRUE(ended);
      // Division rounded up: a block of 45000 bytes at 16384 gives (45000 + 16383) / 16384 = 3
      // frames.
      EXPECT_EQ(frames, (block.size() + peer_max - 1) / peer_max);
      EXPECT_EQ(bytes.size(), block.size() + frame_head_size * frames);
      HpackDecoder decoder;
      CollectingSink sink;
      ASSERT_EQ(decoder.decode(bytes_of(block), 1 << 20, sink).status, HpackStatus::ok);
      const TestFields expected = {{":status", "200"}, {"x-large", value}};
      EXPECT_EQ(sink.fields, expected);
    }
  }
}

}  // namespace
}  // namespace stavora::http2
