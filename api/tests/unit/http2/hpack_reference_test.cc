// The HPACK codec against libnghttp2's, the reference: header lists that libnghttp2's
// deflater encodes (with its own indexing, Huffman choices and table size updates) decode
// to the same fields and the same table with ours; what our encoder writes, libnghttp2's
// inflater reads back; and blocks mutated at random are taken or refused by both alike.
//
// One difference is deliberate and out of these lists' reach: libnghttp2 refuses any name
// or value longer than 64 KiB before reading it; ours takes strings up to the block's end,
// since the header list bound, not a per-string one, is what limits a request head.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hpack_reference.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"

namespace stavora::http2 {
namespace {

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// Header lists drawn from one seed: usual names and values, often repeated so that the
// dynamic table is used, random texts of every byte value (long Huffman codes), some long
// enough to evict the whole table.
class ListGenerator {
 public:
  explicit ListGenerator(unsigned seed) : random_(seed) {}

  TestFields request() {
    TestFields fields;
    const std::size_t count = 1 + random_() % 14;
    for (std::size_t i = 0; i < count; ++i) {
      fields.push_back({name(), value(), random_() % 16 == 0});
    }
    return fields;
  }

  TestFields response() {
    static const std::vector<std::string> statuses = {"200", "204", "206", "304", "400", "404",
                                                      "500", "302", "100", "503", "299"};
    TestFields fields = {{":status", statuses[random_() % statuses.size()]}};
    const std::size_t count = random_() % 10;
    for (std::size_t i = 0; i < count; ++i) fields.push_back({name(), value()});
    return fields;
  }

  unsigned next() { return static_cast<unsigned>(random_()); }

 private:
  std::string text(std::size_t size, int lowest, int highest) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(lowest + random_() % (highest - lowest + 1));
    return out;
  }

  std::string name() {
    static const std::vector<std::string> usual = {
        ":method", ":path", ":scheme", ":authority", "user-agent", "accept", "accept-encoding",
        "cookie", "authorization", "content-type", "content-length", "date", "server",
        "set-cookie", "x-request-id", "cache-control", "etag", "vary"};
    switch (random_() % 4) {
      case 0:
      case 1: return usual[random_() % usual.size()];
      case 2: return "x-custom-" + std::to_string(random_() % 20);
      default: return text(1 + random_() % 24, 'a', 'z');
    }
  }

  std::string value() {
    static const std::vector<std::string> usual = {
        "GET", "POST", "/", "/api/v1/items?page=2", "https", "www.example.com", "curl/7.88.1",
        "*/*", "gzip, deflate, br", "application/json", "0", "no-cache", ""};
    switch (random_() % 8) {
      case 0:
      case 1:
      case 2: return usual[random_() % usual.size()];
      case 3: return text(random_() % 100, 32, 126);
      case 4: return text(random_() % 40, 0, 255);
      case 5: return text(random_() % 3000, 'a', 'z');
      default: {
        if (seen_.empty() || random_() % 4 == 0) seen_.push_back(text(random_() % 60, 33, 126));
        return seen_[random_() % seen_.size()];
      }
    }
  }

  std::mt19937 random_;
  std::vector<std::string> seen_;  // values sent again, as clients repeat them
};

TestFields without_flags(TestFields fields) {
  for (TestField& field : fields) field.never_indexed = false;
  return fields;
}

TEST(HpackReferenceTest, DecodesWhatLibnghttp2Encodes) {
  for (unsigned connection = 0; connection < 40; ++connection) {
    SCOPED_TRACE(connection);
    ListGenerator lists(connection);
    ReferenceDeflater deflater;
    ReferenceInflater inflater;
    HpackDecoder decoder;
    for (int block_number = 0; block_number < 60; ++block_number) {
      SCOPED_TRACE(block_number);
      if (lists.next() % 16 == 0) {
        ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater.get(), lists.next() % 4097), 0);
      }
      const TestFields fields = lists.request();
      const std::string block = deflater.deflate(fields);
      CollectingSink sink;
      ASSERT_EQ(decoder.decode(bytes_of(block), unbounded, sink).status, HpackStatus::ok);
      EXPECT_EQ(without_flags(sink.fields), without_flags(fields));
      EXPECT_EQ(sink.fields, inflater.inflate(bytes_of(block)));
      EXPECT_EQ(decoder.table().size(), nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()));
    }
  }
}

// Runs of responses on one connection, the client changing its table size now and then
// (twice between two blocks at times): libnghttp2 reads every block back, credentials marked
// never indexed, and holds the same table.
TEST(HpackReferenceTest, Libnghttp2DecodesWhatWeEncode) {
  for (unsigned connection = 0; connection < 20; ++connection) {
    SCOPED_TRACE(connection);
    ListGenerator lists(7 + connection);
    HpackEncoder encoder;
    ReferenceInflater inflater;
    for (int block_number = 0; block_number < 300; ++block_number) {
      SCOPED_TRACE(block_number);
      while (lists.next() % 24 == 0) {
        const std::uint32_t size = lists.next() % 2 == 0 ? lists.next() % 5000 : 4096;
        ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater.get(), size), 0);
        encoder.set_peer_table_size(size);
      }
      TestFields fields = lists.response();
      std::vector<PlannedField> planned;
      for (TestField& field : fields) {
        planned.push_back({field.name, field.value});
        field.never_indexed = is_sent_never_indexed(field.name);
      }
      std::string block(HpackEncoder::max_encoded_size(planned), '\0');
      block.resize(encoder.encode(planned, {reinterpret_cast<std::uint8_t*>(block.data()), block.size()}));
      ASSERT_EQ(inflater.inflate(bytes_of(block)), fields);
      ASSERT_EQ(encoder.table().size(), nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()));
    }
  }
}

// Every byte value through both Huffman codes: a value mostly of 5-bit codes with the byte
// among them is shorter coded, so both encoders code it.
TEST(HpackReferenceTest, AgreesOnEveryHuffmanSymbol) {
  ReferenceDeflater deflater;
  ReferenceInflater inflater;
  HpackEncoder encoder;
  HpackDecoder decoder;
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string value = "aeiou" + std::string(1, static_cast<char>(byte)) + "012345678901234";
    const TestFields fields = {{"x-symbol", value}};
    const std::string theirs = deflater.deflate(fields);
    CollectingSink sink;
    ASSERT_EQ(decoder.decode(bytes_of(theirs), unbounded, sink).status, HpackStatus::ok);
    EXPECT_EQ(sink.fields, fields);

    const std::vector<PlannedField> planned = {{"x-symbol", value}};
    std::string ours(HpackEncoder::max_encoded_size(planned), '\0');
    ours.resize(encoder.encode(planned, {reinterpret_cast<std::uint8_t*>(ours.data()), ours.size()}));
    ASSERT_LT(ours.size(), 2 + 8 + 2 + value.size()) << "not Huffman coded";
    EXPECT_EQ(inflater.inflate(bytes_of(ours)), fields);
  }
}

// Changes one block: a byte replaced, a bit flipped, the end cut off, a byte inserted.
std::string mutate(std::string block, ListGenerator& random) {
  const std::size_t at = block.empty() ? 0 : random.next() % block.size();
  switch (random.next() % 4) {
    case 0:
      if (!block.empty()) block[at] = static_cast<char>(random.next());
      break;
    case 1:
      if (!block.empty()) block[at] = static_cast<char>(block[at] ^ (1 << random.next() % 8));
      break;
    case 2: block.resize(at); break;
    default: block.insert(at, 1, static_cast<char>(random.next())); break;
  }
  return block;
}

TEST(HpackReferenceTest, TakesAndRefusesMutatedBlocksLikeLibnghttp2) {
  int accepted = 0;
  int refused = 0;
  for (unsigned connection = 0; connection < 300; ++connection) {
    SCOPED_TRACE(connection);
    ListGenerator lists(1000 + connection);
    ReferenceDeflater deflater;
    ReferenceInflater inflater;
    HpackDecoder decoder;
    for (int block_number = 0; block_number < 40; ++block_number) {
      SCOPED_TRACE(block_number);
      std::string block = deflater.deflate(lists.request());
      const bool mutated = lists.next() % 3 == 0;
      if (mutated) block = mutate(std::move(block), lists);
      CollectingSink sink;
      const HpackStatus status = decoder.decode(bytes_of(block), unbounded, sink).status;
      const auto reference = inflater.inflate(bytes_of(block));
      ASSERT_EQ(status == HpackStatus::ok, reference.has_value()) << describe(status);
      if (!reference) {
        ++refused;
        break;  // a compression error ends the connection
      }
      EXPECT_EQ(sink.fields, *reference);
      EXPECT_EQ(decoder.table().size(), nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()));
      if (mutated) ++accepted;
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace stavora::http2
