// Encodes the header fields of this server's responses into HPACK (RFC 7541), in one pass
// into the caller's buffer, with a dynamic table that the client's decoder keeps in step.
//
// Each field takes the shortest form this rule allows:
// - a whole static entry is one byte (":status: 200" is 0x88), a whole dynamic entry one
//   or two;
// - credentials (authorization, proxy-authorization, cookie, set-cookie) are literals never
//   indexed: they enter no table, here or at any intermediary that passes them on, so that
//   nobody can guess a secret from how well the blocks that follow it compress;
// - fields whose value is new in nearly every response (content-length, content-range,
//   etag, last-modified, age, location, x-request-id) and fields that would take more than
//   a quarter of the table are literals without indexing: they would only push out the
//   entries that do repeat;
// - every other field is a literal with incremental indexing, so that the next response
//   carrying it again takes a byte or two for it.
// A literal names its field by static index where the static table has the name, else by
// the newest dynamic entry that has it, else as a string. Strings are Huffman coded when
// that is shorter.
//
// The table holds at most limits::hpack_encoder_table_size and never more than the client's
// SETTINGS_HEADER_TABLE_SIZE. After that setting changes, the next block begins with the
// size updates RFC 7541 4.2 asks for: the smallest size the table went through since the last
// block, then the size it has now, where these differ.
//
// Finding a field in the table costs no search: entries are chained per name, a name of the
// static table by its index and any other by a hash, newest first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/limits.h"
#include "http2/hpack_dynamic_table.h"
#include "http2/response_plan.h"

namespace stavora::http2 {

class HpackEncoder {
 public:
  HpackEncoder() noexcept;

  // The client's SETTINGS_HEADER_TABLE_SIZE, as each SETTINGS frame brings it.
  void set_peer_table_size(std::uint32_t size) noexcept;

  // The most bytes encode() can write for `fields`.
  static std::size_t max_encoded_size(std::span<const PlannedField> fields) noexcept;

  // Writes the header block of `fields` to `out`, which holds at least
  // max_encoded_size(fields) bytes, and returns the bytes written. The block must reach the
  // client, in the order of encoding, since the client's table follows it.
  std::size_t encode(std::span<const PlannedField> fields, std::span<std::uint8_t> out) noexcept;

  // The dynamic table as the client's decoder holds it after the blocks written so far.
  const HpackDynamicTable& table() const noexcept { return table_; }

 private:
  // SETTINGS_HEADER_TABLE_SIZE's initial value, the table size a client starts with.
  static constexpr std::size_t initial_peer_table_size = 4096;
  static_assert(limits::hpack_encoder_table_size <= limits::hpack_table_size,
                "the dynamic table's store is made for limits::hpack_table_size");

  // Chains of entries by name: buckets 1-61 for the names of the static table, by their
  // index, 64-127 for other names, by their hash.
  static constexpr std::size_t bucket_count = 128;
  // Links of the entries, by sequence number modulo this: more than the table can hold
  // (limits::hpack_table_size / 32 + 1), so live entries never share a link.
  static constexpr std::size_t link_count = 256;

  struct Link {
    std::uint64_t older = 0;  // sequence number of the next older entry of the bucket
    std::uint32_t name_key = 0;
  };
  struct Found {
    std::size_t field_index = 0;  // of the entry with the name and value
    std::size_t name_index = 0;   // of the newest entry with the name
  };

  std::uint8_t* write_size_updates(std::uint8_t* out) noexcept;
  std::uint8_t* write_field(std::uint8_t* out, const PlannedField& field) noexcept;
  Found find(std::uint32_t name_key, std::string_view name, std::string_view value) const noexcept;
  void insert(std::uint32_t name_key, std::string_view name, std::string_view value) noexcept;

  HpackDynamicTable table_;
  // The size the client allows now, within our own bound, and the smallest it allowed since
  // the last block.
  std::size_t allowed_table_size_;
  std::size_t smallest_allowed_since_block_;
  // Entries are numbered from 1 as they are added; the oldest live one is
  // next_sequence_ - table_.count(), so a number below it (0 among them) is gone.
  std::uint64_t next_sequence_ = 1;
  std::array<std::uint64_t, bucket_count> newest_of_bucket_{};
  std::array<Link, link_count> links_{};
};

}  // namespace stavora::http2
