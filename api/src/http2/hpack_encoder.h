// Encodes the header fields of this server's responses into HPACK (RFC 7541), in one pass
// into the caller's buffer. `:status` uses the static table's whole entries where it has
// them (200 is the single byte 0x88); every other field is a literal without indexing, its
// name by static index where the table has it, each string Huffman coded when that is
// shorter. The encoder adds nothing to the client's dynamic table, so it keeps no table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "http2/response_plan.h"

namespace stavora::http2 {

class HpackEncoder {
 public:
  // The client's SETTINGS_HEADER_TABLE_SIZE. Below the table size the client last heard
  // of (initially 4096), the next block starts with a size update to 0, which fits any
  // later setting, since this encoder never fills the table.
  void set_peer_table_size(std::uint32_t size) noexcept;

  // The most bytes encode() can write for `fields`.
  static std::size_t max_encoded_size(std::span<const PlannedField> fields) noexcept;

  // Writes the header block of `fields` to `out`, which holds at least
  // max_encoded_size(fields) bytes, and returns the bytes written.
  std::size_t encode(std::span<const PlannedField> fields, std::span<std::uint8_t> out) noexcept;

 private:
  // SETTINGS_HEADER_TABLE_SIZE's initial value, the table size a client starts with.
  static constexpr std::uint32_t initial_peer_table_size = 4096;

  std::uint32_t announced_table_size_ = initial_peer_table_size;
  bool size_update_due_ = false;
};

}  // namespace stavora::http2
