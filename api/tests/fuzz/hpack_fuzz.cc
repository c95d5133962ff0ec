// Decodes a run of HPACK header blocks from the fuzz input with one decoder, so that its
// dynamic table carries from block to block, and checks each block against libnghttp2's
// inflater fed the same blocks: both take it or both refuse it, with the same fields and the
// same table size; the fields handed out stay within the header list bound, and the table
// within its maximum size. The fields of each block taken are then encoded by our encoder
// and must come back the same (credentials never indexed) from a second libnghttp2
// inflater, which must hold the same table as our encoder.
//
// Input: one byte that picks the header list bound, then blocks, each a 2-byte big-endian
// length and that many bytes (fewer when the input ends).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "http/limits.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"
#include "http2/hpack_reference.h"

namespace {

using namespace stavora::http2;

constexpr std::array<std::size_t, 4> list_bounds = {stavora::limits::max_head_bytes, 100, 1000,
                                                    4000};

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "hpack_fuzz: %s\n", what);
  std::abort();
}

std::size_t list_size(const TestFields& fields) {
  std::size_t size = 0;
  for (const auto& field : fields) size += field.name.size() + field.value.size() + 32;
  return size;
}

// Our encoder's block for `fields`, read back by `inflater`.
void check_encoder(const TestFields& fields, HpackEncoder& encoder, ReferenceInflater& inflater) {
  std::vector<PlannedField> planned;
  TestFields expected;
  for (const auto& field : fields) {
    planned.push_back({field.name, field.value});
    expected.push_back({field.name, field.value, is_sent_never_indexed(field.name)});
  }
  std::string block(HpackEncoder::max_encoded_size(planned), '\0');
  const std::size_t size =
      encoder.encode(planned, {reinterpret_cast<std::uint8_t*>(block.data()), block.size()});
  check(size <= block.size(), "our encoder wrote past its bound");
  block.resize(size);
  check(inflater.inflate(bytes_of(block)) == expected, "our encoder's block reads back otherwise");
  check(encoder.table().size() == nghttp2_hd_inflate_get_dynamic_table_size(inflater.get()),
        "our encoder's table differs from libnghttp2's reading of it");
}

// One block on both decoders; false once they have refused it.
bool decode_block(std::span<const std::uint8_t> block, std::size_t bound, HpackDecoder& decoder,
                  ReferenceInflater& reference, HpackEncoder& encoder,
                  ReferenceInflater& encoder_reader) {
  CollectingSink sink;
  const HpackDecoded decoded = decoder.decode(block, bound, sink);
  const auto expected = reference.inflate(block);
  check(is_compression_error(decoded.status) == !expected.has_value(),
        "accepts or refuses otherwise than libnghttp2");
  check(list_size(sink.fields) == decoded.list_bytes && decoded.list_bytes <= bound,
        "header list past its bound");
  check(decoder.table().size() <= decoder.table().max_size() &&
            decoder.table().max_size() <= stavora::limits::hpack_table_size,
        "table past its size");
  if (!expected) return false;
  check(decoder.table().size() == nghttp2_hd_inflate_get_dynamic_table_size(reference.get()),
        "table size differs from libnghttp2's");
  if (decoded.status == HpackStatus::ok) {
    check(sink.fields == *expected, "fields differ from libnghttp2's");
  } else {
    // Too large: what was handed out is the start of the list, and the next field passes.
    const std::size_t count = sink.fields.size();
    check(count < expected->size() &&
              TestFields(expected->begin(), expected->begin() + count) == sink.fields,
          "too large, yet not the start of libnghttp2's fields");
    check(list_size(TestFields(expected->begin(), expected->begin() + count + 1)) > bound,
          "too large, yet the next field fits");
  }
  check_encoder(*expected, encoder, encoder_reader);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = list_bounds[data[0] % list_bounds.size()];
  HpackDecoder decoder;
  ReferenceInflater reference;
  HpackEncoder encoder;
  ReferenceInflater encoder_reader;
  std::size_t at = 1;
  while (at < size) {
    std::size_t length = data[at++];
    if (at < size) length = (length << 8) | data[at++];
    if (length > size - at) length = size - at;
    if (!decode_block({data + at, length}, bound, decoder, reference, encoder, encoder_reader)) {
      break;
    }
    at += length;
  }
  return 0;
}
