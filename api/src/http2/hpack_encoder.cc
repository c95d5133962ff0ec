#include "http2/hpack_encoder.h"

#include <algorithm>
#include <cstring>

#include "http2/hpack_huffman.h"
#include "http2/hpack_static_table.h"

namespace stavora::http2 {

namespace {

// An integer with a 4- to 7-bit prefix: the prefix byte and up to 5 more for 32 bits.
constexpr std::size_t max_integer_bytes = 6;
constexpr std::size_t status_name_index = 8;  // ":status" in the static table

// Writes `value` as an integer of RFC 7541 5.1 in the low `prefix_bits` of a byte whose
// high bits are `pattern`.
std::uint8_t* write_integer(std::uint8_t* out, std::uint8_t pattern, int prefix_bits,
                            std::size_t value) noexcept {
  const std::size_t prefix_max = (std::size_t{1} << prefix_bits) - 1;
  if (value < prefix_max) {
    *out++ = static_cast<std::uint8_t>(pattern | value);
    return out;
  }
  *out++ = static_cast<std::uint8_t>(pattern | prefix_max);
  value -= prefix_max;
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// A string literal, Huffman coded when that is shorter.
std::uint8_t* write_string(std::uint8_t* out, std::string_view text) noexcept {
  const std::size_t coded = huffman_encoded_size(text);
  if (coded < text.size()) {
    out = write_integer(out, 0x80, 7, coded);
    return huffman_encode(text, out);
  }
  out = write_integer(out, 0x00, 7, text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The static index of a whole `:status` entry (200, 204, 206, 304, 400, 404, 500), or 0.
std::size_t static_status_index(std::string_view status) noexcept {
  for (std::size_t index = status_name_index; index < status_name_index + 7; ++index) {
    if (hpack_static_table[index - 1].value == status) return index;
  }
  return 0;
}

std::uint8_t* write_field(std::uint8_t* out, const PlannedField& field) noexcept {
  std::size_t name_index = 0;
  if (field.name == ":status") {
    if (const std::size_t index = static_status_index(field.value); index != 0) {
      return write_integer(out, 0x80, 7, index);
    }
    name_index = status_name_index;
  } else {
    name_index = hpack_static_name_index(field.name);
  }
  // Literal without indexing (0000 and a 4-bit name index; 0 for a new name).
  out = write_integer(out, 0x00, 4, name_index);
  if (name_index == 0) out = write_string(out, field.name);
  return write_string(out, field.value);
}

}  // namespace

void HpackEncoder::set_peer_table_size(std::uint32_t size) noexcept {
  if (size >= announced_table_size_) return;
  announced_table_size_ = 0;
  size_update_due_ = true;
}

std::size_t HpackEncoder::max_encoded_size(std::span<const PlannedField> fields) noexcept {
  std::size_t size = 1;  // a size update
  for (const PlannedField& field : fields) {
    size += 1 + 2 * max_integer_bytes + field.name.size() + field.value.size();
  }
  return size;
}

std::size_t HpackEncoder::encode(std::span<const PlannedField> fields,
                                 std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = out.data();
  if (size_update_due_) {
    *at++ = 0x20;  // dynamic table size update to 0
    size_update_due_ = false;
  }
  for (const PlannedField& field : fields) at = write_field(at, field);
  return static_cast<std::size_t>(at - out.data());
}

}  // namespace stavora::http2
