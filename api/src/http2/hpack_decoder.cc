/*
 * Turns a header block back into fields in a single pass over its bytes. decode() applies the
 * leading size updates, then picks a reader for each field by its first bits; the readers share
 * one Cursor and move it past what they consume. Names and values travel as views into the block,
 * the tables or the scratch, and a field reaches the sink before the dynamic table changes under
 * it. The first fault stops the loop. Blocks must be decoded in the order they were sent, as each
 * starts from the table the last one left.
 */
#include "http2/hpack_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "http2/hpack_huffman.h"
#include "http2/hpack_static_table.h"

namespace stavora::http2 {

namespace {

// Scratch kept between blocks: room for the Huffman strings of any usual field.
constexpr std::size_t kept_scratch_bytes = 16 * 1024;
// An integer's bytes after its prefix: 5 carry the 32 bits that lengths, indexes and sizes
// can need.
constexpr int max_integer_continuations = 5;

struct StatusText {
  HpackStatus status;
  std::string_view text;
};

constexpr std::array<StatusText, 11> status_texts = {{
    {HpackStatus::ok, "ok"},
    {HpackStatus::list_too_large, "header list too large"},
    {HpackStatus::truncated, "header block ends inside a field"},
    {HpackStatus::integer_too_large, "integer too large"},
    {HpackStatus::string_past_block, "string longer than the header block"},
    {HpackStatus::huffman_eos, "EOS in a Huffman string"},
    {HpackStatus::huffman_bad_padding, "bad Huffman padding"},
    {HpackStatus::index_zero, "index 0"},
    {HpackStatus::index_past_tables, "index past the tables"},
    {HpackStatus::table_size_too_large, "table size update past the announced size"},
    {HpackStatus::table_size_update_misplaced, "table size update after a field"},
}};

}  // namespace

// A list that is too large still had its whole block decoded and its fields indexed, so only the
// other failures leave the table out of step.
bool is_compression_error(HpackStatus status) noexcept {
  return status != HpackStatus::ok && status != HpackStatus::list_too_large;
}

std::string_view describe(HpackStatus status) noexcept {
  for (const auto& entry : status_texts) {
    if (entry.status == status) return entry.text;
  }
  return "unknown";
}

// The rest of the block.
struct HpackDecoder::Cursor {
  const std::uint8_t* at;
  const std::uint8_t* end;

  std::size_t left() const noexcept { return static_cast<std::size_t>(end - at); }

  // An integer of RFC 7541 5.1 whose prefix is the low `prefix_bits` of the next byte (the
  // caller has made sure there is one).
  HpackStatus read_integer(int prefix_bits, std::uint32_t& out) noexcept {
    const std::uint32_t prefix_max = (1u << prefix_bits) - 1;
    std::uint64_t value = *at++ & prefix_max;
    // A prefix of all ones means that more bytes follow, 7 bits each, lowest first. With a 5-bit
    // prefix, 3f e1 1f is 31 + 97 + 31 * 128 = 4096.
    if (value < prefix_max) {
      out = static_cast<std::uint32_t>(value);
      return HpackStatus::ok;
    }
    for (int shift = 0; shift < 7 * max_integer_continuations; shift += 7) {
      if (at == end) return HpackStatus::truncated;
      const std::uint8_t byte = *at++;
      // 64 bits hold the prefix and all five groups, 35 bits, without wrapping, so the range test
      // below sees the true value.
      value += std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) {
        if (value > UINT32_MAX) return HpackStatus::integer_too_large;
        out = static_cast<std::uint32_t>(value);
        return HpackStatus::ok;
      }
    }
    return HpackStatus::integer_too_large;
  }
};

// Hands fields to the sink while the header list stays within the caller's bound.
struct HpackDecoder::ListBound {
  HpackFieldSink& sink;
  std::size_t max_bytes;
  std::size_t bytes = 0;
  bool passed = false;

  void emit(const HpackField& field) {
    // Once a field is refused, later ones are too, even if they would fit, so the sink gets an
    // unbroken start of the list.
    if (passed) return;
    const std::size_t size = HpackDynamicTable::entry_size(field.name.size(), field.value.size());
    // `bytes` never passes `max_bytes`, so the subtraction can't wrap. With a bound of 100, a
    // first field counted as 62 leaves 38, and a second of 62 is refused.
    if (size > max_bytes - bytes) {
      passed = true;
      return;
    }
    bytes += size;
    sink.on_field(field);
  }
};

HpackDecoder::HpackDecoder(std::size_t announced_table_size) noexcept
    : table_(announced_table_size),
      announced_table_size_(std::min(announced_table_size, limits::hpack_table_size)) {}

HpackDecoded HpackDecoder::decode(std::span<const std::uint8_t> block,
                                  std::size_t max_list_bytes, HpackFieldSink& sink) {
  Cursor in{block.data(), block.data() + block.size()};
  ListBound list{sink, max_list_bytes};
  HpackStatus status = read_size_updates(in);
  while (status == HpackStatus::ok && in.at != in.end) {
    if ((*in.at & 0x80) != 0) {
      status = indexed_field(in, list);
    } else if ((*in.at & 0xe0) == 0x20) {
      status = HpackStatus::table_size_update_misplaced;
    } else {
      status = literal_field(in, list);
    }
  }
  // Reached after failures as well, since faults end the loop rather than return; by now no view
  // into the scratch is in use.
  if (scratch_size_ > kept_scratch_bytes) {
    scratch_.reset();
    scratch_size_ = 0;
  }
  if (status == HpackStatus::ok && list.passed) status = HpackStatus::list_too_large;
  return {status, list.bytes};
}

// Size updates come only at the start of a block, as many as the client needs.
HpackStatus HpackDecoder::read_size_updates(Cursor& in) noexcept {
  while (in.at != in.end && (*in.at & 0xe0) == 0x20) {
    std::uint32_t size = 0;
    if (const auto status = in.read_integer(5, size); status != HpackStatus::ok) return status;
    // Tested against the announced size, not the current one, so a client may shrink the table and
    // grow it again in the same block.
    if (size > announced_table_size_) return HpackStatus::table_size_too_large;
    table_.set_max_size(size);
  }
  return HpackStatus::ok;
}

HpackStatus HpackDecoder::entry(std::uint32_t index, HpackDynamicTable::Entry& out) const noexcept {
  if (index == 0) return HpackStatus::index_zero;
  if (index <= hpack_static_table_size) {
    const HpackStaticEntry& e = hpack_static_table[index - 1];
    out = {e.name, e.value};
    return HpackStatus::ok;
  }
  // The dynamic table follows the static one: with 61 static entries, index 62 is dynamic entry 0,
  // the newest.
  const std::size_t dynamic_index = index - hpack_static_table_size - 1;
  if (dynamic_index >= table_.count()) return HpackStatus::index_past_tables;
  out = table_.at(dynamic_index);
  return HpackStatus::ok;
}

HpackStatus HpackDecoder::indexed_field(Cursor& in, ListBound& list) {
  std::uint32_t index = 0;
  if (const auto status = in.read_integer(7, index); status != HpackStatus::ok) return status;
  HpackDynamicTable::Entry e;
  if (const auto status = entry(index, e); status != HpackStatus::ok) return status;
  const auto static_index = static_cast<std::uint8_t>(index <= hpack_static_table_size ? index : 0);
  list.emit({e.name, e.value, static_index, false});
  return HpackStatus::ok;
}

// A literal field (RFC 7541 6.2): with incremental indexing (01 and a 6-bit name index),
// without indexing (0000, 4 bits) or never indexed (0001, 4 bits). Index 0: a new name.
HpackStatus HpackDecoder::literal_field(Cursor& in, ListBound& list) {
  // Only looked at here; read_integer() consumes this byte along with the index. decode() has
  // ruled out the patterns 1 and 001, so testing two single bits is enough.
  const std::uint8_t first = *in.at;
  const bool indexing = (first & 0x40) != 0;
  const bool never_indexed = !indexing && (first & 0x10) != 0;
  std::uint32_t name_index = 0;
  if (const auto status = in.read_integer(indexing ? 6 : 4, name_index);
      status != HpackStatus::ok) {
    return status;
  }
  HpackField field;
  field.never_indexed = never_indexed;
  bool name_in_scratch = false;
  if (name_index == 0) {
    if (const auto status = read_string(in, 0, field.name); status != HpackStatus::ok) return status;
    // A raw name is a view into the block and needs no room kept; only a decoded one must survive
    // the decoding of the value.
    name_in_scratch = field.name.data() == scratch_.get() && !field.name.empty();
  } else {
    HpackDynamicTable::Entry e;
    if (const auto status = entry(name_index, e); status != HpackStatus::ok) return status;
    field.name = e.name;
    if (name_index <= hpack_static_table_size) field.static_index = static_cast<std::uint8_t>(name_index);
  }
  const std::size_t value_at = name_in_scratch ? field.name.size() : 0;
  if (const auto status = read_string(in, value_at, field.value); status != HpackStatus::ok) {
    return status;
  }
  if (name_in_scratch) field.name = {scratch_.get(), field.name.size()};  // the scratch may have moved
  // The sink comes first because the name may be a view into the dynamic table, whose texts
  // insert() can move or evict. The insertion happens even when the list is past its bound, or
  // later indexes would name the wrong entries.
  list.emit(field);
  if (indexing) table_.insert(field.name, field.value);
  return HpackStatus::ok;
}

// A string literal (RFC 7541 5.2): raw, as a view into the block, or Huffman coded, decoded
// into the scratch at `scratch_at`.
HpackStatus HpackDecoder::read_string(Cursor& in, std::size_t scratch_at, std::string_view& out) {
  if (in.at == in.end) return HpackStatus::truncated;
  const bool huffman = (*in.at & 0x80) != 0;
  std::uint32_t length = 0;
  if (const auto status = in.read_integer(7, length); status != HpackStatus::ok) return status;
  if (length > in.left()) return HpackStatus::string_past_block;
  const std::span<const std::uint8_t> bytes(in.at, length);
  in.at += length;
  if (!huffman) {
    out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return HpackStatus::ok;
  }
  // huffman_decode() is given no limit for its output, so the worst case is reserved up front. The
  // first `scratch_at` bytes are kept, as they hold the field's name.
  reserve_scratch(scratch_at + huffman_max_decoded_size(length), scratch_at);
  const HuffmanDecoded decoded = huffman_decode(bytes, scratch_.get() + scratch_at);
  switch (decoded.outcome) {
    case HuffmanOutcome::ok: break;
    case HuffmanOutcome::eos: return HpackStatus::huffman_eos;
    case HuffmanOutcome::bad_padding: return HpackStatus::huffman_bad_padding;
  }
  out = {scratch_.get() + scratch_at, decoded.size};
  return HpackStatus::ok;
}

// Makes the scratch at least `size` bytes, keeping its first `kept` bytes.
void HpackDecoder::reserve_scratch(std::size_t size, std::size_t kept) {
  if (size <= scratch_size_) return;
  // Doubling keeps regrowth rare: from 256 bytes, a need of 300 gives 512, and a need of 600 gives
  // 600.
  const std::size_t grown = std::max({size, 2 * scratch_size_, std::size_t{256}});
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (kept > 0) std::memcpy(bigger.get(), scratch_.get(), kept);
  scratch_ = std::move(bigger);
  scratch_size_ = grown;
}

}  // namespace stavora::http2
