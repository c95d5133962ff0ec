/*
 * Checks that the scanner finds the frame heads after the client preface, with the same offsets
 * and values at whatever fixed part size the stream is fed. One scanner is kept across the parts,
 * so a preface or head cut in two must resume.
 */
#include "http2/frame_scanner.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_frame.h"

namespace stavora::http2 {
namespace {

struct Seen {
  std::size_t ends_at;  // offset in the whole stream of the head's last byte
  std::uint8_t type;
  std::uint32_t stream_id;
  std::uint32_t length;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> scan_in_parts(const std::string& bytes, std::size_t split) {
  FrameScanner scanner;
  std::vector<Seen> seen;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t part = 0; part < bytes.size(); part += split) {
    const std::size_t part_end = std::min(bytes.size(), part + split);
    std::size_t at = part;
    while (at < part_end) {
      const auto found = scanner.next({data + at, part_end - at});
      if (!found.head) break;
      // The scanner's offset is relative to the span it was given; adding it to `at` makes it a
      // stream offset.
      at += found.before_last_head_byte;
      seen.push_back({at, found.head->type, found.head->stream_id, found.head->length});
      ++at;
    }
  }
  return seen;
}

TEST(FrameScannerTest, FindsEveryHeadAfterThePrefaceHoweverTheInputIsSplit) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = frame(4, 0, 0, "");
  const std::string headers = frame(1, 5, 0x80000003, "\x82\x87");  // reserved bit set
  const std::string data = frame(0, 1, 3, std::string(300, 'd'));
  const std::string bytes = preface + settings + headers + data;
  // A head is 9 bytes, so its last byte is at start + 8: the 24-byte preface puts the first at 32.
  // The reserved bit is dropped, leaving stream 3.
  const std::vector<Seen> expected = {
      {preface.size() + 8, 4, 0, 0},
      {preface.size() + settings.size() + 8, 1, 3, 2},
      {preface.size() + settings.size() + headers.size() + 8, 0, 3, 300},
  };
  for (std::size_t split = 1; split <= bytes.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(scan_in_parts(bytes, split), expected);
  }
}

}  // namespace
}  // namespace stavora::http2
