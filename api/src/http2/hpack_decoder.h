// Decodes the header blocks a client sends (RFC 7541): each block, whole, into the fields
// it stands for, handed to a sink one by one as views. The decoder holds the connection's
// dynamic table, bounded by the table size this server announces, and keeps it in step
// with the client's across blocks. It checks every integer, length, index and Huffman
// string; a fault is a compression error, which ends the connection.
//
// The header list a block makes is held to a bound the caller gives, counted as RFC 9113
// counts it (name + value + 32 bytes per field) as the fields are decoded: the first field
// that would pass it, and every field after it, are not handed out, and the block is
// reported too large. Its fields still enter the dynamic table, since the client's table
// goes on with them, so the connection can carry on and answer the stream alone. A block
// that names one table entry many times at a byte each thus costs a byte of work each,
// never more held memory than the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "http/limits.h"
#include "http2/hpack_dynamic_table.h"

namespace stavora::http2 {

struct HpackField {
  std::string_view name;
  std::string_view value;
  // The static table index (1-61) that named the field, else 0: lets a reader tell the
  // usual names without comparing texts.
  std::uint8_t static_index = 0;
  // Sent as never indexed: an intermediary must pass it on the same way.
  bool never_indexed = false;
};

// Receives a block's fields in order; the views are valid during the call only.
class HpackFieldSink {
 public:
  virtual void on_field(const HpackField& field) = 0;

 protected:
  ~HpackFieldSink() = default;
};

enum class HpackStatus : std::uint8_t {
  ok,
  list_too_large,  // past the caller's bound; the table is in step, the connection can go on
  // Compression errors:
  truncated,                    // the block ends inside a field
  integer_too_large,            // an integer past 2^32 - 1 or longer than 6 bytes
  string_past_block,            // a string's length passes the end of the block
  huffman_eos,                  // a Huffman string holds the EOS symbol
  huffman_bad_padding,          // a Huffman string ends in no code and no valid padding
  index_zero,                   // an indexed field with index 0
  index_past_tables,            // an index past the static and dynamic tables
  table_size_too_large,         // a table size update past the size announced
  table_size_update_misplaced,  // a table size update after the first field
};

bool is_compression_error(HpackStatus status) noexcept;
// A short text for the logs.
std::string_view describe(HpackStatus status) noexcept;

struct HpackDecoded {
  HpackStatus status = HpackStatus::ok;
  // The header list size of the fields handed out.
  std::size_t list_bytes = 0;
};

class HpackDecoder {
 public:
  // `announced_table_size`: the SETTINGS_HEADER_TABLE_SIZE this server announced, at most
  // limits::hpack_table_size (its initial value, which the server keeps).
  explicit HpackDecoder(std::size_t announced_table_size = limits::hpack_table_size) noexcept;

  // Decodes one whole header block (the fragments of a HEADERS frame and its CONTINUATION
  // frames together), handing its fields to `sink` while their header list stays within
  // `max_list_bytes`. After a compression error the table is out of step: the connection
  // must end.
  HpackDecoded decode(std::span<const std::uint8_t> block, std::size_t max_list_bytes,
                      HpackFieldSink& sink);

  const HpackDynamicTable& table() const noexcept { return table_; }

 private:
  struct Cursor;
  struct ListBound;

  HpackStatus read_size_updates(Cursor& in) noexcept;
  HpackStatus indexed_field(Cursor& in, ListBound& list);
  HpackStatus literal_field(Cursor& in, ListBound& list);
  HpackStatus entry(std::uint32_t index, HpackDynamicTable::Entry& out) const noexcept;
  HpackStatus read_string(Cursor& in, std::size_t scratch_at, std::string_view& out);
  void reserve_scratch(std::size_t size, std::size_t kept);

  HpackDynamicTable table_;
  std::size_t announced_table_size_;
  // Huffman strings are decoded here: a field's name, then its value. It grows with the
  // longest field and is let go after a block that needed more than a usual one.
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
};

}  // namespace stavora::http2
