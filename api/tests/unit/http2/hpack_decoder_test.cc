/*
 * Tests HpackDecoder and the HpackDynamicTable behind it, with blocks written as hex. A decoder
 * carries its table from one block to the next, so most tests look at the table as well as the
 * fields, and the order of the blocks matters. Malformed blocks are also given to libnghttp2,
 * which has to refuse them too. Two tests drive the table directly, one of them against a plain
 * list, and the last one checks that a header list over its bound leaves the table usable.
 */
#include "http2/hpack_decoder.h"

#include <cstddef>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hpack_reference.h"

namespace stavora::http2 {
namespace {

// Stands for no bound on the header list, so that tests of the coding itself can't end in
// `list_too_large`.
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

struct Decoded {
  HpackDecoded result;
  TestFields fields;
};

// The decoder comes in by reference because its table must outlast the call: a later block may
// refer to entries that this one added.
Decoded decode(HpackDecoder& decoder, std::string_view hex, std::size_t max_list_bytes = unbounded) {
  CollectingSink sink;
  const std::string block = from_hex(hex);
  const HpackDecoded result = decoder.decode(bytes_of(block), max_list_bytes, sink);
  return {result, std::move(sink.fields)};
}

// Index 0 is the newest entry, so the result can be compared with the tables below as they stand.
// The texts are copied because later insertions change the table's store.
TestFields table_of(const HpackDecoder& decoder) {
  TestFields entries;
  for (std::size_t i = 0; i < decoder.table().count(); ++i) {
    const auto entry = decoder.table().at(i);
    entries.push_back({std::string(entry.name), std::string(entry.value)});
  }
  return entries;
}

// One block of an example and what it leaves: the fields, the table newest first, its size.
struct ExampleBlock {
  std::string_view hex;
  TestFields fields;
  TestFields table;
  // The size counts 32 bytes per entry besides its texts: "custom-key: custom-header" is 10 + 13 +
  // 32 = 55.
  std::size_t table_size;
};

struct Example {
  std::string_view name;
  std::size_t announced_table_size;
  std::vector<ExampleBlock> blocks;  // decoded in order by one decoder
};

// These lists are copied into `examples` when the program starts. Within one source file such
// objects are set up in order of definition, so they have to stay above it.
const TestFields request_1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const TestFields request_2 = {{":method", "GET"},
                              {":scheme", "http"},
                              {":path", "/"},
                              {":authority", "www.example.com"},
                              {"cache-control", "no-cache"}};
const TestFields request_3 = {{":method", "GET"},
                              {":scheme", "https"},
                              {":path", "/index.html"},
                              {":authority", "www.example.com"},
                              {"custom-key", "custom-value"}};
// The first three fields of the request are whole entries of the static table and leave nothing
// here. The authority adds 10 + 15 + 32 = 57 bytes; the later requests add 53 and 54, giving 110
// and 164.
const TestFields request_table_1 = {{":authority", "www.example.com"}};
const TestFields request_table_2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const TestFields request_table_3 = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const TestFields response_1 = {{":status", "302"},
                               {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                               {"location", "https://www.example.com"}};
const TestFields response_2 = {{":status", "307"},
                               {"cache-control", "private"},
                               {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                               {"location", "https://www.example.com"}};
const TestFields response_3 = {
    {":status", "200"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
    {"location", "https://www.example.com"},
    {"content-encoding", "gzip"},
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
// 63 + 65 + 52 + 42 = 222 bytes, which leaves 34 of the 256 free: too little for any further entry
// of this example.
const TestFields response_table_1 = {{"location", "https://www.example.com"},
                                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                     {"cache-control", "private"},
                                     {":status", "302"}};
// The new ":status" entry takes 7 + 3 + 32 = 42 bytes. 222 + 42 = 264 is past 256, so the oldest
// entry, the 302, goes and the size is 222 again.
const TestFields response_table_2 = {{":status", "307"},
                                     {"location", "https://www.example.com"},
                                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                                     {"cache-control", "private"}};
// The new date, the encoding and the cookie take 65 + 52 + 98 = 215 bytes. The cookie pushes out
// the last of the older entries.
const TestFields response_table_3 = {
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
    {"content-encoding", "gzip"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};

// RFC 7541 Appendix C.2 to C.6, byte for byte.
const std::vector<Example> examples = {
    {"C.2.1 literal with indexing", 4096,
     {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
       {{"custom-key", "custom-header"}}, {{"custom-key", "custom-header"}}, 55}}},
    {"C.2.2 literal without indexing", 4096,
     {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
    {"C.2.3 literal never indexed", 4096,
     {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret", true}}, {}, 0}}},
    {"C.2.4 indexed", 4096, {{"82", {{":method", "GET"}}, {}, 0}}},
    {"C.3 requests without Huffman", 4096,
     {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", request_1, request_table_1, 57},
      {"8286 84be 5808 6e6f 2d63 6163 6865", request_2, request_table_2, 110},
      {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", request_3,
       request_table_3, 164}}},
    {"C.4 requests with Huffman", 4096,
     {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", request_1, request_table_1, 57},
      {"8286 84be 5886 a8eb 1064 9cbf", request_2, request_table_2, 110},
      {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", request_3, request_table_3,
       164}}},
    {"C.5 responses without Huffman, evicting", 256,
     {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032"
       "303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
       response_1, response_table_1, 222},
      {"4803 3330 37c1 c0bf", response_2, response_table_2, 222},
      {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0"
       "5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851"
       "5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
       response_3, response_table_3, 215}}},
    {"C.6 responses with Huffman, evicting", 256,
     {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b"
       "ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
       response_1, response_table_1, 222},
      {"4883 640e ffc1 c0bf", response_2, response_table_2, 222},
      {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad"
       "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160"
       "65c0 03ed 4ee5 b106 3d50 07",
       response_3, response_table_3, 215}}},
};

// The Huffman examples expect the same tables and sizes as the plain ones, since an entry is
// counted by its decoded texts and not by its bytes in the block.
TEST(HpackDecoderTest, DecodesTheExamplesOfTheRfcWithTheirTables) {
  for (const Example& example : examples) {
    SCOPED_TRACE(example.name);
    // One decoder serves all blocks of an example; a fresh one per block would miss the entries
    // that the second and third blocks name.
    HpackDecoder decoder(example.announced_table_size);
    for (std::size_t i = 0; i < example.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const ExampleBlock& block = example.blocks[i];
      const Decoded decoded = decode(decoder, block.hex);
      EXPECT_EQ(decoded.result.status, HpackStatus::ok);
      EXPECT_EQ(decoded.fields, block.fields);
      EXPECT_EQ(table_of(decoder), block.table);
      EXPECT_EQ(decoder.table().size(), block.table_size);
    }
  }
}

TEST(HpackDecoderTest, RefusesMalformedBlocks) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    HpackStatus status;
  };
  // Integers start in the low bits of the first byte and go on in groups of 7 bits, lowest first.
  // "ff ff ff ff ff 0f" is 127 + (2^32 - 1), just too large, while the zeros after "ff 80" add
  // nothing and are refused for their number. "3f e2 1f" is 31 + 98 + 31 * 128 = 4097. "be" is
  // index 62, the first place of the dynamic table, which is empty here. In the short padding
  // cases 00011 is "a", followed by 110 or 000 where ones are due.
  const std::vector<Case> cases = {
      {"integer past 2^32 - 1", "ff ff ff ff ff 0f", HpackStatus::integer_too_large},
      {"integer of 7 bytes, zeros", "ff 80 80 80 80 80 00", HpackStatus::integer_too_large},
      {"string length past 2^32 - 1", "40 7f ff ff ff ff 0f", HpackStatus::integer_too_large},
      {"integer cut short", "ff 80", HpackStatus::truncated},
      {"string length past the block", "40 0a 63 75", HpackStatus::string_past_block},
      {"literal with nothing after it", "40", HpackStatus::truncated},
      {"name without a value", "40 01 61", HpackStatus::truncated},
      {"Huffman padding of 8 ones", "00 81 ff 00", HpackStatus::huffman_bad_padding},
      {"Huffman padding with a zero", "00 81 1e 00", HpackStatus::huffman_bad_padding},
      {"Huffman padding of zeros", "00 81 18 00", HpackStatus::huffman_bad_padding},
      {"Huffman padding after a long string", "00 8d f1e3 c2e5 f23a 6ba0 ab90 f4ff ff 00",
       HpackStatus::huffman_bad_padding},
      {"EOS in a Huffman string", "00 84 ff ff ff ff 00", HpackStatus::huffman_eos},
      {"EOS in a Huffman value", "00 01 61 84 ff ff ff fc", HpackStatus::huffman_eos},
      {"index 0", "80", HpackStatus::index_zero},
      {"index past the tables", "be", HpackStatus::index_past_tables},
      {"name index past the tables", "7e 00", HpackStatus::index_past_tables},
      {"table size update past 4096", "3f e2 1f", HpackStatus::table_size_too_large},
      {"table size update after a field", "82 20", HpackStatus::table_size_update_misplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new decoder with an empty table, so no case depends on the one before.
    HpackDecoder decoder;
    const Decoded decoded = decode(decoder, c.hex);
    EXPECT_EQ(decoded.result.status, c.status) << describe(decoded.result.status);
    EXPECT_TRUE(is_compression_error(decoded.result.status));
    // Guards the cases themselves: a block that libnghttp2 accepts would mean that the example is
    // not malformed after all.
    EXPECT_FALSE(ReferenceInflater().inflate(bytes_of(from_hex(c.hex))).has_value())
        << "libnghttp2 accepts it";
  }
}

TEST(HpackDecoderTest, TakesTableSizeUpdatesAtTheStartOfABlock) {
  HpackDecoder decoder;
  // Adds one entry of 55 bytes, so that the update to 0 has something to remove.
  ASSERT_EQ(decode(decoder, "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572")
                .result.status,
            HpackStatus::ok);
  // To 0 (emptying the table), back to 4096, then a field.
  const Decoded decoded = decode(decoder, "20 3fe1 1f 82");
  // "20" is size 0 and "3fe1 1f" is 31 + 97 + 31 * 128 = 4096. Both updates stand before the field
  // "82", the one place where they are allowed. Raising the size again doesn't bring the entry
  // back.
  EXPECT_EQ(decoded.result.status, HpackStatus::ok);
  EXPECT_EQ(decoded.fields, (TestFields{{":method", "GET"}}));
  EXPECT_EQ(decoder.table().count(), 0u);
  EXPECT_EQ(decoder.table().max_size(), 4096u);
  // Down to 46: a 55-byte entry empties the table and is not added.
  EXPECT_EQ(decode(decoder, "3f0f").result.status, HpackStatus::ok);
  // "3f0f" set the limit to 31 + 15 = 46. The field is still handed out, although its entry
  // doesn't fit.
  EXPECT_EQ(decode(decoder, "400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572")
                .fields.size(),
            1u);
  EXPECT_EQ(decoder.table().count(), 0u);
}

// Empty Huffman strings decode to nothing at all (no scratch yet): still a field, and
// still an entry of 32 bytes.
TEST(HpackDecoderTest, IndexesAFieldOfEmptyHuffmanStrings) {
  HpackDecoder decoder;
  // "40" starts a literal with a new name, each "80" is a Huffman string of length 0, and "be"
  // names the entry just added, index 62. That makes two fields but one entry.
  const Decoded decoded = decode(decoder, "4080 80 be");
  EXPECT_EQ(decoded.result.status, HpackStatus::ok);
  EXPECT_EQ(decoded.fields, (TestFields{{"", ""}, {"", ""}}));
  EXPECT_EQ(decoder.table().size(), 32u);
}

// A new entry may take its name from the entry its insertion evicts (RFC 7541 4.4).
TEST(HpackDecoderTest, InsertsAFieldNamedByTheEntryItEvicts) {
  HpackDecoder decoder;
  // Size 80: "aaaa: 1111" and "bbbb: 2222" (40 bytes each) fill it; then "aaaa" by index 63
  // (the oldest entry) with a new value evicts the entry that names it.
  const Decoded decoded =
      decode(decoder, "3f31 4004 6161 6161 0431 3131 31 4004 6262 6262 0432 3232 32 7f00 0433 3333 33");
  // "3f31" is 31 + 49 = 80, and "7f00" is name index 63 + 0. The name has to survive the eviction
  // of its own entry, or the new one would get a wrong or empty name.
  EXPECT_EQ(decoded.result.status, HpackStatus::ok);
  EXPECT_EQ(decoded.fields.back(), (TestField{"aaaa", "3333"}));
  EXPECT_EQ(table_of(decoder), (TestFields{{"aaaa", "3333"}, {"bbbb", "2222"}}));
}

// An entry named by an older one, when the texts move to the front of the store to make
// room: the name moves with them, though the bytes it had are overwritten.
TEST(HpackDecoderTest, KeepsANameTakenFromTheTableWhileTheTableMovesItsTexts) {
  HpackDynamicTable table;
  // The sizes are chosen against the limit of 4096: 3033 + 1045 = 4078 fits, and 2033 more pushes
  // out "x". The last entry takes 13 + 2500 + 32 = 2545 on top of 3078, which fits only once both
  // others are gone.
  table.insert("x", std::string(3000, 'x'));
  table.insert("name-to-reuse", std::string(1000, 'n'));
  table.insert("y", std::string(2000, 'y'));  // evicts "x"
  // With "x" gone, index 1 is "name-to-reuse"; the next insertion depends on it.
  ASSERT_EQ(table.count(), 2u);
  const std::string value(2500, 'v');
  table.insert(table.at(1).name, value);  // evicts both others
  ASSERT_EQ(table.count(), 1u);
  EXPECT_EQ(table.at(0).name, "name-to-reuse");
  EXPECT_EQ(table.at(0).value, value);
}

// The table against a plain model through many insertions, evictions and size updates, so
// that its store wraps many times, with names taken from its own entries.
TEST(HpackDecoderTest, KeepsItsTableLikeAPlainList) {
  // A fixed seed repeats the same steps on each run, and the traced step number leads back to a
  // failure.
  std::mt19937 random(20);
  HpackDynamicTable table;
  // The newest entry is at the front, as in the table, so index i means the same entry in both.
  std::deque<TestField> model;
  // Has to equal the limit that a new table starts with, or the two would evict at different
  // times.
  std::size_t model_max = 4096;
  auto model_size = [&] {
    std::size_t size = 0;
    for (const auto& entry : model) size += entry.name.size() + entry.value.size() + 32;
    return size;
  };
  for (int step = 0; step < 20'000; ++step) {
    SCOPED_TRACE(step);
    // About one step in 50 changes the limit, to anything from 0 to 4096, so the table is also
    // emptied or kept very small at times.
    if (random() % 50 == 0) {
      model_max = random() % 4097;
      table.set_max_size(model_max);
      while (model_size() > model_max) model.pop_back();
    } else {
      // One value in eight may be up to 2999 bytes long and evict many entries at once; the others
      // stay under 60, so that many entries gather.
      std::string value(random() % (random() % 8 == 0 ? 3000 : 60), static_cast<char>('a' + step % 26));
      std::string name = "n";
      name += std::to_string(random() % 1000);
      const bool reuse_name = !model.empty() && random() % 3 == 0;
      const std::size_t reused = reuse_name ? random() % model.size() : 0;
      // The model works on a copy of the name, while the table is given the text from its own
      // entry, which the same insertion may evict or move.
      if (reuse_name) name = model[reused].name;
      table.insert(reuse_name ? table.at(reused).name : name, value);
      // Adding first and evicting from the back covers an entry larger than the limit too: it
      // removes the others and then itself, leaving an empty table. With a limit of 40, a 2-byte
      // name and a 10-byte value make 44, so nothing stays.
      model.push_front({name, value});
      while (model_size() > model_max) model.pop_back();
    }
    ASSERT_EQ(table.count(), model.size());
    ASSERT_EQ(table.size(), model_size());
    // Comparing whole contents after each step catches a damaged text when it happens, not when
    // the entry is next used.
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(table.at(i).name, model[i].name);
      ASSERT_EQ(table.at(i).value, model[i].value);
    }
  }
}

// A block that names one large entry over and over: fields are handed out while the list
// stays within the bound, the block is reported too large, and the table stays in step.
TEST(HpackDecoderTest, HoldsTheHeaderListToTheBoundAndKeepsTheTableInStep) {
  HpackDecoder decoder;
  const std::string big(4000, 'v');
  // "7fa1 1e" is the value's length, 127 + 33 + 30 * 128 = 4000, without Huffman coding. The entry
  // takes 5 + 4000 + 32 = 4037 of the 4096 bytes.
  std::string block = from_hex("4005 782d 6269 67 7fa1 1e") + big;  // "x-big" with indexing
  ASSERT_EQ(block.size(), 1 + 1 + 5 + 3 + 4000u);
  CollectingSink sink;
  ASSERT_EQ(decoder.decode(bytes_of(block), limits::max_head_bytes, sink).status, HpackStatus::ok);

  // 10,000 references to it (each 4,037 bytes of header list), then a new indexed field.
  std::string repeated(10'000, '\xbe');
  // This entry takes 3 + 3 + 32 = 38 bytes; 4037 + 38 = 4075 still fits, so "x-big" stays in the
  // table.
  repeated += from_hex("4003 6e65 7703 6f6e 65");  // "new: one", indexed
  CollectingSink repeats;
  const HpackDecoded decoded = decoder.decode(bytes_of(repeated), limits::max_head_bytes, repeats);
  EXPECT_EQ(decoded.status, HpackStatus::list_too_large);
  // A list that is too large is no compression error: the block was decoded to its end, so the
  // decoder can take the next one.
  EXPECT_FALSE(is_compression_error(decoded.status));
  const std::size_t field_size = 5 + 4000 + 32;
  // Rounded down, because a field that would cross the bound is not handed out in part.
  const std::size_t fitting = limits::max_head_bytes / field_size;
  EXPECT_EQ(repeats.fields.size(), fitting);
  // The reported size covers the fields handed out and leaves out those past the bound.
  EXPECT_EQ(decoded.list_bytes, fitting * field_size);
  for (const auto& field : repeats.fields) ASSERT_EQ(field, (TestField{"x-big", big}));

  // The field after the bound entered the table: the next block names it.
  const Decoded next = decode(decoder, "be bf", limits::max_head_bytes);
  // "be" is index 62, the newest entry, and "bf" is 63, the one before it. Had decoding stopped at
  // the bound, "new" would be missing and "be" would still mean "x-big".
  EXPECT_EQ(next.result.status, HpackStatus::ok);
  EXPECT_EQ(next.fields, (TestFields{{"new", "one"}, {"x-big", big}}));

  // A list exactly at the bound passes.
  EXPECT_EQ(decode(decoder, "bf bf", 2 * field_size).result.status, HpackStatus::ok);
  // Two fields take 2 * 4037 = 8074 bytes. With a bound of 8073 the first is handed out and the
  // second is not.
  EXPECT_EQ(decode(decoder, "bf bf", 2 * field_size - 1).fields.size(), 1u);
}

}  // namespace
}  // namespace stavora::http2
