#include "http2/hpack_encoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hpack_reference.h"
#include "http2/hpack_huffman.h"

namespace stavora::http2 {
namespace {

std::string encode(HpackEncoder& encoder, const std::vector<PlannedField>& fields) {
  std::string out(HpackEncoder::max_encoded_size(fields), '\0');
  const std::size_t size =
      encoder.encode(fields, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_LE(size, out.size());
  out.resize(size);
  return out;
}

// Each field alone, byte for byte; the Huffman texts are those of RFC 7541 C.4 and C.6.
TEST(HpackEncoderTest, EncodesEachKindOfField) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      {":status", "200", "88"},
      {":status", "204", "89"},
      {":status", "206", "8a"},
      {":status", "304", "8b"},
      {":status", "400", "8c"},
      {":status", "404", "8d"},
      {":status", "500", "8e"},
      {":status", "302", "08 82 6402"},
      {":status", "307", "08 03 3330 37"},  // the code is no shorter
      // Static names: index below 15 in the prefix, above it in a second byte.
      {"cache-control", "private", "0f09 85 aec3 771a 4b"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT",
       "0f12 96 d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {"location", "https://www.example.com",
       "0f1f 91 9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
      {"content-encoding", "gzip", "0f0b 83 9bd9 ab"},
      {"content-length", "", "0f0d 00"},
      // New names.
      {"custom-key", "custom-value", "00 88 25a8 49e9 5ba9 7d7f 89 25a8 49e9 5bb8 e8b4 bf"},
      // Raw where the code is not shorter: 18 bits for 3 bytes, 29 bits for 2.
      {"x-a", "{}", "00 03 782d 61 02 7b7d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.value));
    HpackEncoder encoder;
    EXPECT_EQ(encode(encoder, {{c.name, c.value}}), from_hex(c.hex));
  }
}

TEST(HpackEncoderTest, EncodesHuffmanLikeTheRfcExamples) {
  const std::vector<std::pair<std::string_view, std::string_view>> texts = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160"
       "65c0 03ed 4ee5 b106 3d50 07"},
  };
  for (const auto& [text, hex] : texts) {
    SCOPED_TRACE(text);
    std::string out(huffman_encoded_size(text), '\0');
    const auto* end = huffman_encode(text, reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_EQ(end, reinterpret_cast<const std::uint8_t*>(out.data()) + out.size());
    EXPECT_EQ(out, from_hex(hex));
  }
}

// A client that lowers its table size below 4096 gets one size update to 0, at the start
// of the next block only; libnghttp2's inflater requires it and takes the blocks.
TEST(HpackEncoderTest, SignalsALoweredPeerTableSizeOnce) {
  HpackEncoder encoder;
  ReferenceInflater inflater;
  const std::vector<PlannedField> fields = {{":status", "200"}, {"server", "stavora"}};
  const TestFields expected = {{":status", "200"}, {"server", "stavora"}};

  encoder.set_peer_table_size(4096);
  EXPECT_EQ(encode(encoder, fields)[0], '\x88');
  ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), 100), 0);
  encoder.set_peer_table_size(100);
  const std::string first = encode(encoder, fields);
  EXPECT_EQ(first.substr(0, 2), "\x20\x88");
  EXPECT_EQ(inflater.inflate(bytes_of(first)), expected);
  ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), 50), 0);
  encoder.set_peer_table_size(50);
  const std::string second = encode(encoder, fields);
  EXPECT_EQ(second[0], '\x88');
  EXPECT_EQ(inflater.inflate(bytes_of(second)), expected);
}

}  // namespace
}  // namespace stavora::http2
