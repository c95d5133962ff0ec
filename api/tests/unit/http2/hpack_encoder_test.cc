#include "http2/hpack_encoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hpack_reference.h"
#include "http2/hpack_huffman.h"
#include "http2/hpack_static_table.h"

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

// Each field alone on a fresh encoder, byte for byte; the Huffman texts are those of RFC
// 7541 C.4 and C.6.
TEST(HpackEncoderTest, EncodesEachKindOfField) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      // Whole static entries.
      {":status", "200", "88"},
      {":status", "204", "89"},
      {":status", "206", "8a"},
      {":status", "304", "8b"},
      {":status", "400", "8c"},
      {":status", "404", "8d"},
      {":status", "500", "8e"},
      {"content-length", "", "9c"},
      {"accept-encoding", "gzip, deflate", "90"},
      // Indexed as they go: a static name's index in 6 bits, with the RFC's bytes.
      {":status", "302", "48 82 6402"},
      {":status", "307", "48 03 3330 37"},  // the code is no shorter
      {"cache-control", "private", "58 85 aec3 771a 4b"},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT",
       "61 96 d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {"custom-key", "custom-value", "40 88 25a8 49e9 5ba9 7d7f 89 25a8 49e9 5bb8 e8b4 bf"},
      // Raw where the code is not shorter: 18 bits for 3 bytes, 29 bits for 2.
      {"x-a", "{}", "40 03 782d 61 02 7b7d"},
      // New in each response: without indexing, the index in 4 bits and a second byte.
      {"location", "https://www.example.com",
       "0f1f 91 9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
      {"content-length", "5", "0f0d 01 35"},
      {"etag", "\"a\"", "0f13 03 2261 22"},
      {"x-request-id", "7", "00 89 f2b5 85ed 6950 958d 27 01 37"},
      // Credentials: never indexed.
      {"set-cookie", "a=b", "1f28 03 613d 62"},
      {"authorization", "Basic x", "1f08 85 ba34 188a 79"},
      {"authorization", "", "1f08 00"},  // not the static entry 23, which has it whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.value));
    HpackEncoder encoder;
    const std::string block = encode(encoder, {{c.name, c.value}});
    EXPECT_EQ(block, from_hex(c.hex));
    ReferenceInflater inflater;
    const TestFields expected = {
        {std::string(c.name), std::string(c.value), is_sent_never_indexed(c.name)}};
    EXPECT_EQ(inflater.inflate(bytes_of(block)), expected);
  }
}

// The fields a response shares with the one before come back as single bytes; those new in
// each response, credentials and large values never enter the table.
TEST(HpackEncoderTest, RepeatsFieldsFromTheTable) {
  HpackEncoder encoder;
  ReferenceInflater inflater;
  const std::string big(1000, 'b');  // with its name and 32 bytes, past a quarter of 4096
  const std::vector<PlannedField> first = {
      {":status", "200"},          {"content-length", "5"},
      {"content-type", "text/x"},  {"server", "s"},
      {"set-cookie", "a=b"},       {"x-big", big},
      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}};
  const std::string first_block = encode(encoder, first);
  ASSERT_TRUE(inflater.inflate(bytes_of(first_block)));
  // Three entries, newest first: date (62), server (63), content-type (64).
  EXPECT_EQ(encoder.table().count(), 3u);
  EXPECT_EQ(encoder.table().size(), nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()));

  std::vector<PlannedField> second = first;
  second[1].value = "7";
  const std::string second_block = encode(encoder, second);
  const std::string expected_start = from_hex("88 0f0d 01 37 c0 bf 1f28 03 613d 62 00 84 f2b4 669b ffef04");
  EXPECT_EQ(second_block.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(second_block.substr(second_block.size() - 1), from_hex("be"));
  EXPECT_EQ(encoder.table().count(), 3u);
  const auto read = inflater.inflate(bytes_of(second_block));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), second.size());
  EXPECT_EQ((*read)[1].value, "7");
  EXPECT_EQ((*read)[5].value, big);
  EXPECT_TRUE((*read)[4].never_indexed);
}

// A name the table has from an earlier field names a new value by its index; the newest
// entry of that name is taken.
TEST(HpackEncoderTest, NamesANewValueByTheNewestEntryOfItsName) {
  HpackEncoder encoder;
  ReferenceInflater inflater;
  for (const std::string_view value : {"one", "two", "three"}) {
    SCOPED_TRACE(value);
    const std::string block = encode(encoder, {{"x-custom", value}});
    if (value != "one") {
      EXPECT_EQ(static_cast<std::uint8_t>(block[0]), 0x40 | 62);
    }
    const TestFields expected = {{"x-custom", std::string(value)}};
    EXPECT_EQ(inflater.inflate(bytes_of(block)), expected);
  }
}

TEST(HpackStaticTableTest, FindsNamesAndWholeFields) {
  namespace idx = hpack_static_index;
  const std::vector<std::pair<std::size_t, std::string_view>> named = {
      {idx::status, ":status"},         {idx::age, "age"},
      {idx::authorization, "authorization"}, {idx::content_length, "content-length"},
      {idx::content_range, "content-range"}, {idx::cookie, "cookie"},
      {idx::etag, "etag"},               {idx::last_modified, "last-modified"},
      {idx::location, "location"},       {idx::proxy_authorization, "proxy-authorization"},
      {idx::set_cookie, "set-cookie"}};
  for (const auto& [i, name] : named) {
    EXPECT_EQ(hpack_static_name_index(name), i) << name;
  }
  struct Whole {
    std::string_view name;
    std::string_view value;
    std::size_t index;
  };
  const std::vector<Whole> wholes = {
      {":authority", "", 1}, {":method", "GET", 2},   {":method", "POST", 3},
      {":method", "PUT", 0}, {":path", "/index.html", 5}, {":status", "500", 14},
      {":status", "201", 0}, {"accept-encoding", "gzip, deflate", 16},
      {"accept-encoding", "gzip", 0}, {"www-authenticate", "", 61}, {"vary", "x", 0}};
  for (const Whole& whole : wholes) {
    SCOPED_TRACE(std::string(whole.name) + ": " + std::string(whole.value));
    EXPECT_EQ(hpack_static_field_index(hpack_static_name_index(whole.name), whole.value),
              whole.index);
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

// A client that changes its table size hears of it at the start of the next block only:
// the smallest size since the last block, then the size now, where these differ; a setting
// past our own bound leaves the table as it is. libnghttp2's inflater, which requires the
// updates, takes every block and holds the same table.
TEST(HpackEncoderTest, SignalsTheClientsTableSizeChanges) {
  struct Step {
    std::vector<std::uint32_t> settings;  // before the block
    std::string_view updates_hex;         // the block's start
  };
  const std::vector<Step> steps = {
      {{}, ""},
      {{4096}, ""},
      {{8192}, ""},
      {{100}, "3f45"},
      {{}, ""},
      {{50, 200}, "3f13 3fa9 01"},
      {{4096}, "3fe1 1f"},
      {{0}, "20"},
      {{0, 4096, 2048}, "3fe1 0f"},
  };
  HpackEncoder encoder;
  ReferenceInflater inflater;
  const std::vector<PlannedField> fields = {{":status", "200"}, {"server", "stavora"}};
  const TestFields expected = {{":status", "200"}, {"server", "stavora"}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    for (const std::uint32_t size : steps[i].settings) {
      ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), size), 0);
      encoder.set_peer_table_size(size);
    }
    const std::string block = encode(encoder, fields);
    const std::string updates = from_hex(steps[i].updates_hex);
    EXPECT_EQ(block.substr(0, updates.size()), updates);
    EXPECT_EQ(static_cast<std::uint8_t>(block[updates.size()]), 0x88);
    EXPECT_EQ(inflater.inflate(bytes_of(block)), expected);
    EXPECT_EQ(encoder.table().size(), nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()));
  }
}

}  // namespace
}  // namespace stavora::http2
