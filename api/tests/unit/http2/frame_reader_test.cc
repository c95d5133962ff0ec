/*
 * Feeds hand-built HTTP/2 byte streams to FrameReader and compares what it reports, one text line
 * per event, with the lines each case expects. The case tables go through expect_cases, which puts
 * a valid opening before the frames, and on to expect_read_alike, which replays the stream under
 * different cuts. Tests of the opening itself call expect_read_alike directly, since a prepended
 * opening would hide what they check. The last test sets up its own reader, because it needs a
 * frame size other than the default.
 */
#include "http2/frame_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_transcript.h"
#include "raw_frame.h"

namespace stavora::http2 {
namespace {

using Role = FrameReader::Role;
using Lines = std::vector<std::string>;

// A std::string, so that the cases below can join it with + and cut it with substr.
const std::string preface(client_preface);
// A SETTINGS frame without parameters is the shortest valid first frame, and it yields one line,
// "settings_end".
const std::string empty_settings = frame(0x4, 0, 0, "");

// Six bytes, big-endian: a 16-bit id, then a 32-bit value, so setting(3, 100) gives 00 03 00 00 00
// 64. The id is a plain number, which lets a case send one the reader doesn't know, such as 0x10.
std::string setting(std::uint16_t id, std::uint32_t value) {
  std::string out;
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

// A frame head alone: the reader judges a frame by its head before its payload comes.
std::string head(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  // The frame is built with an empty payload and its first three bytes, the length, are then
  // overwritten: 16385 becomes 00 40 01. The braces build the string from a list of characters, so
  // zero bytes are kept.
  return frame(type, flags, stream, "").replace(0, 3, std::string{static_cast<char>(length >> 16),
                                                                    static_cast<char>(length >> 8),
                                                                    static_cast<char>(length)});
}

// Payloads holding zero bytes are given as std::string(text, size), because a bare literal would
// end at its first zero. The size must be kept in step with the text by hand.
struct Case {
  const char* what;
  std::string frames;  // after the client's preface and first SETTINGS frame
  Lines expected;      // after that frame's settings_end
};

// Every case is read whole, a byte at a time and cut in two at every byte: the same events.
void expect_read_alike(Role role, const std::string& stream, const Lines& expected) {
  // This reading comes first as the plain case: if it fails too, the fault isn't about how the
  // input was cut.
  const FrameTranscript whole = read_in_pieces(role, stream);
  EXPECT_EQ(whole.fault, "");
  EXPECT_EQ(whole.lines, expected);
  const FrameTranscript bytes = read_in_pieces(role, stream, 1);
  EXPECT_EQ(bytes.fault, "");
  EXPECT_EQ(bytes.lines, expected) << "a byte at a time";
  // Both parts are non-empty, so a stream of n bytes is read n - 1 times; the work grows with the
  // square of its length, and cases should stay short. ASSERT leaves this function at the first
  // bad cut rather than repeating the failure for the rest, and the caller still goes on to its
  // next case.
  for (std::size_t split = 1; split < stream.size(); ++split) {
    const FrameTranscript two = read_split(role, stream, split);
    ASSERT_EQ(two.fault, "") << "cut at " << split;
    ASSERT_EQ(two.lines, expected) << "cut at " << split;
  }
}

void expect_cases(Role role, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server role reads what a client sends, which starts with the preface; a server's own
    // output starts straight with SETTINGS.
    const std::string opening = (role == Role::server ? preface : "") + empty_settings;
    Lines expected = {"settings_end"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expect_read_alike(role, opening + c.frames, expected);
  }
}

TEST(FrameReaderTest, ReadsEachKindOfFrame) {
  // The length counts padding and its length byte, as flow control does: 03, "hi" and three zeros
  // print as 'hi' with length=6. A weight is sent as one less than its value, so 0x0f reads as 16
  // and 0xff as 256, and the top bit of the dependency means exclusive. Literals such as "\x0f"
  // "ab" are split because a hex escape would otherwise swallow the letters a to f after it.
  expect_cases(Role::server, {
      {"data", frame(0x0, 0x1, 1, "hello"), {"data 1 'hello' length=5 end_stream"}},
      {"empty data", frame(0x0, 0x0, 1, ""), {"data 1 '' length=0"}},
      {"padded data", frame(0x0, 0x8, 3, std::string("\x03hi\0\0\0", 6)),
       {"data 3 'hi' length=6"}},
      {"data of padding alone", frame(0x0, 0x9, 1, std::string("\x00", 1)),
       {"data 1 '' length=1 end_stream"}},
      {"headers", frame(0x1, 0x5, 1, "\x82\x84"), {"headers 1 '\\x82\\x84' end_stream end_headers"}},
      {"padded headers with priority",
       frame(0x1, 0x2c, 3, std::string("\x02\x80\x00\x00\x01\x0f" "ab\0\0", 10)),
       {"headers 3 'ab' depends_on=1 weight=16 exclusive end_headers"}},
      {"headers and continuations",
       frame(0x1, 0x0, 5, "ab") + frame(0x9, 0x0, 5, "cd") + frame(0x9, 0x4, 5, ""),
       {"headers 5 'ab'", "continuation 5 'cd'", "continuation 5 '' end_headers"}},
      {"priority", frame(0x2, 0, 7, std::string("\x00\x00\x00\x03\xff", 5)),
       {"priority 7 depends_on=3 weight=256"}},
      {"rst_stream", frame(0x3, 0, 1, std::string("\0\0\0\x08", 4)), {"rst_stream 1 8"}},
      {"settings, an unknown one skipped",
       frame(0x4, 0, 0,
             setting(1, 0) + setting(2, 0) + setting(3, 100) + setting(4, 0x7fffffff) +
                 setting(5, 16777215) + setting(6, 8000) + setting(0x10, 7) + setting(8, 1) +
                 setting(9, 1)),
       {"setting 1=0", "setting 2=0", "setting 3=100", "setting 4=2147483647",
        "setting 5=16777215", "setting 6=8000", "setting 8=1", "setting 9=1", "settings_end"}},
      {"settings ack", frame(0x4, 0x1, 0, ""), {"settings_ack"}},
      {"ping and its answer", frame(0x6, 0, 0, "01234567") + frame(0x6, 0x1, 0, "abcdefgh"),
       {"ping '01234567'", "ping 'abcdefgh' ack"}},
      {"goaway with debug data", frame(0x7, 0, 0, std::string("\0\0\0\x05\0\0\0\x02" "debug", 13)),
       {"goaway 5 2"}},
      {"window updates, reserved bit dropped",
       frame(0x8, 0, 0, std::string("\x80\0\x01\0", 4)) + frame(0x8, 0, 1, std::string("\0\0\0\x01", 4)),
       {"window_update 0 256", "window_update 1 1"}},
      {"an unknown type skipped", frame(0x20, 0xff, 0, "anything") + frame(0x0, 0x1, 1, "x"),
       {"unknown", "data 1 'x' length=1 end_stream"}},
      {"stream id's reserved bit dropped", frame(0x0, 0x1, 0x80000001, "x"),
       {"data 1 'x' length=1 end_stream"}},
  });
}

// Faults of one stream: the stream is reset, the frames after are read.
TEST(FrameReaderTest, ReportsStreamErrors) {
  // A stream_error line holds the stream, then the code: 1 is PROTOCOL_ERROR, 6 FRAME_SIZE_ERROR.
  // The header block of a faulty HEADERS frame must still be reported, since HPACK state is shared
  // by the whole connection and skipping a block would spoil later ones.
  expect_cases(Role::server, {
      {"priority on itself", frame(0x2, 0, 3, std::string("\0\0\0\x03\x10", 5)),
       {"stream_error 3 1"}},
      {"priority of 4 bytes", frame(0x2, 0, 3, std::string("\0\0\0\x01", 4)) + frame(0x6, 0, 0, "01234567"),
       {"stream_error 3 6", "ping '01234567'"}},
      {"headers on itself, the block still read",
       frame(0x1, 0x24, 3, std::string("\0\0\0\x03\x10" "ab", 7)),
       {"stream_error 3 1", "headers 3 'ab' depends_on=3 weight=17 end_headers"}},
      {"a window update of 0 on a stream", frame(0x8, 0, 1, std::string("\0\0\0\0", 4)),
       {"stream_error 1 1"}},
  });
}

TEST(FrameReaderTest, RefusesMalformedFrames) {
  // The digits are HTTP/2 error codes: PROTOCOL_ERROR, FLOW_CONTROL_ERROR and FRAME_SIZE_ERROR.
  const std::string protocol = "connection_error 1";
  const std::string flow_control = "connection_error 3";
  const std::string frame_size = "connection_error 6";
  // Events before the fault stay in the expected lines: in one frame, setting 3=1 is reported
  // before 5=16383 is refused. A missing pad length is a size error, but padding longer than what
  // is left is a protocol error: 03 "ab" asks for 3 bytes where 2 remain. The oversized frame
  // sends no payload at all, so its error has to come from the head.
  expect_cases(Role::server, {
      {"a frame past the maximum size", head(16385, 0x0, 0, 1), {frame_size}},
      {"data on stream 0", frame(0x0, 0, 0, "x"), {protocol}},
      {"padded data without a pad length", frame(0x0, 0x8, 1, ""), {frame_size}},
      {"data padded past its end", frame(0x0, 0x8, 1, "\x03" "ab"), {protocol}},
      {"headers on stream 0", frame(0x1, 0x4, 0, "\x82"), {protocol}},
      {"headers on a stream the server would open", frame(0x1, 0x4, 2, "\x82"), {protocol}},
      {"headers too short for their priority", frame(0x1, 0x24, 1, "abcd"), {frame_size}},
      {"headers padded past their end", frame(0x1, 0xc, 1, "\x02" "a"), {protocol}},
      {"priority on stream 0", frame(0x2, 0, 0, std::string("\0\0\0\x01\x10", 5)), {protocol}},
      {"rst_stream on stream 0", frame(0x3, 0, 0, std::string("\0\0\0\0", 4)), {protocol}},
      {"rst_stream of 3 bytes", frame(0x3, 0, 1, std::string("\0\0\0", 3)), {frame_size}},
      {"settings on a stream", frame(0x4, 0, 1, ""), {protocol}},
      {"settings ack with parameters", frame(0x4, 0x1, 0, setting(3, 1)), {frame_size}},
      {"settings of 5 bytes", frame(0x4, 0, 0, "abcde"), {frame_size}},
      {"push enabled with 2", frame(0x4, 0, 0, setting(2, 2)), {protocol}},
      {"initial window past 2^31-1", frame(0x4, 0, 0, setting(4, 0x80000000)), {flow_control}},
      {"frame size below 16384", frame(0x4, 0, 0, setting(3, 1) + setting(5, 16383)),
       {"setting 3=1", protocol}},
      {"frame size past 2^24-1", frame(0x4, 0, 0, setting(5, 16777216)), {protocol}},
      {"connect protocol 2", frame(0x4, 0, 0, setting(8, 2)), {protocol}},
      {"no priorities 2", frame(0x4, 0, 0, setting(9, 2)), {protocol}},
      {"push_promise from a client", frame(0x5, 0x4, 1, std::string("\0\0\0\x02", 4)), {protocol}},
      {"ping on a stream", frame(0x6, 0, 1, "01234567"), {protocol}},
      {"ping of 7 bytes", frame(0x6, 0, 0, "0123456"), {frame_size}},
      {"goaway on a stream", frame(0x7, 0, 1, std::string(8, '\0')), {protocol}},
      {"goaway of 7 bytes", frame(0x7, 0, 0, std::string(7, '\0')), {frame_size}},
      {"window update of 3 bytes", frame(0x8, 0, 0, std::string(3, '\0')), {frame_size}},
      {"window update of 0 on the connection", frame(0x8, 0, 0, std::string(4, '\0')), {protocol}},
      {"continuation with no block open", frame(0x9, 0x4, 1, "ab"), {protocol}},
      {"another frame inside a block", frame(0x1, 0, 1, "ab") + frame(0x6, 0, 0, "01234567"),
       {"headers 1 'ab'", protocol}},
      {"an unknown frame inside a block", frame(0x1, 0, 1, "ab") + frame(0x20, 0, 1, ""),
       {"headers 1 'ab'", protocol}},
      {"continuation of another stream", frame(0x1, 0, 1, "ab") + frame(0x9, 0x4, 3, "cd"),
       {"headers 1 'ab'", protocol}},
      {"bytes after a fault are not read", frame(0x0, 0, 0, "x") + frame(0x6, 0, 0, "01234567"),
       {protocol}},
  });
}

TEST(FrameReaderTest, ChecksTheOpening) {
  // Each entry carries its own role and the complete stream from the first byte, with no
  // "settings_end" added to what it expects.
  struct Opening {
    const char* what;
    Role role;
    std::string stream;
    Lines expected;
  };
  // The short preface has 20 of its 24 bytes, so the zero that starts the SETTINGS frame falls
  // where a carriage return is due.
  const std::vector<Opening> openings = {
      {"a preface of HTTP/1.1", Role::server, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"connection_error 1"}},
      {"a preface cut short, then a frame", Role::server, preface.substr(0, 20) + empty_settings,
       {"connection_error 1"}},
      {"a ping first", Role::server, preface + frame(0x6, 0, 0, "01234567"), {"connection_error 1"}},
      {"a settings ack first", Role::server, preface + frame(0x4, 0x1, 0, ""), {"connection_error 1"}},
      {"a server's settings first", Role::client, empty_settings + frame(0x6, 0, 0, "01234567"),
       {"settings_end", "ping '01234567'"}},
      {"a server's data first", Role::client, frame(0x0, 0x1, 1, "x"), {"connection_error 1"}},
  };
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.what);
    expect_read_alike(opening.role, opening.stream, opening.expected);
  }
}

// Frames only a client reads: a server's push and its settings.
TEST(FrameReaderTest, ReadsWhatAServerSends) {
  // Pushed streams have even ids, so promising 2 or 4 is read and 3 is refused. The padded promise
  // is 01, the four-byte id, "a" and one byte of padding; without end_headers its block stays open
  // until the continuation. HEADERS on stream 2 is accepted here, though the server role refuses
  // it.
  expect_cases(Role::client, {
      {"push_promise", frame(0x5, 0x4, 1, std::string("\0\0\0\x02\x82", 5)),
       {"push_promise 1 promised=2 '\\x82' end_headers"}},
      {"padded push_promise and continuation",
       frame(0x5, 0x8, 1, std::string("\x01\0\0\0\x04" "a\0", 7)) + frame(0x9, 0x4, 1, "b"),
       {"push_promise 1 promised=4 'a'", "continuation 1 'b' end_headers"}},
      {"headers on a pushed stream", frame(0x1, 0x4, 2, "\x88"), {"headers 2 '\\x88' end_headers"}},
      {"a promise of an odd stream", frame(0x5, 0x4, 1, std::string("\0\0\0\x03", 4)),
       {"connection_error 1"}},
      {"push enabled by a server", frame(0x4, 0, 0, setting(2, 1)), {"connection_error 1"}},
  });
}

TEST(FrameReaderTest, TakesFramesUpToTheSizeItAnnounced) {
  // 20000 lies above the default limit of 16384, so the result depends on the size that was set.
  const std::string big(20000, 'd');
  const std::string stream = preface + empty_settings + frame(0x0, 0x1, 1, big);
  FrameReader reader(Role::server);
  // Set before any input is read, because a frame's length is judged as soon as its head is in.
  reader.set_max_frame_size(20000);
  FrameTranscriber larger(reader);
  larger.read(stream);
  EXPECT_EQ(larger.transcript().lines,
            (Lines{"settings_end", "data 1 '" + big + "' length=20000 end_stream"}));
  // The same bytes with the default limit: the opening is read, then the DATA frame is refused
  // with FRAME_SIZE_ERROR. This shows that the larger limit made the difference above.
  EXPECT_EQ(read_in_pieces(Role::server, stream).lines,
            (Lines{"settings_end", "connection_error 6"}));
}

}  // namespace
}  // namespace stavora::http2
