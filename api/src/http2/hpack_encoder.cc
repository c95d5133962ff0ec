#include "http2/hpack_encoder.h"

#include <algorithm>
#include <cstring>

#include "http2/hpack_huffman.h"
#include "http2/hpack_static_table.h"

namespace stavora::http2 {

namespace {

// An integer with a 4- to 7-bit prefix: the prefix byte and up to 5 more for 32 bits.
constexpr std::size_t max_integer_bytes = 6;
// The first index of the dynamic table.
constexpr std::size_t first_dynamic_index = hpack_static_table_size + 1;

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

enum class Indexing : std::uint8_t { incremental, without, never };

bool is_credential(std::size_t static_index) noexcept {
  namespace idx = hpack_static_index;
  return static_index == idx::authorization || static_index == idx::proxy_authorization ||
         static_index == idx::cookie || static_index == idx::set_cookie;
}

bool is_new_in_each_response(std::size_t static_index, std::string_view name) noexcept {
  namespace idx = hpack_static_index;
  switch (static_index) {
    case idx::content_length:
    case idx::content_range:
    case idx::etag:
    case idx::last_modified:
    case idx::age:
    case idx::location:
      return true;
    case 0:
      return name == "x-request-id";
    default:
      return false;
  }
}

Indexing indexing_of(const PlannedField& field, std::size_t static_index,
                     std::size_t table_size) noexcept {
  if (is_credential(static_index)) return Indexing::never;
  if (is_new_in_each_response(static_index, field.name)) return Indexing::without;
  const std::size_t size = HpackDynamicTable::entry_size(field.name.size(), field.value.size());
  return size > table_size / 4 ? Indexing::without : Indexing::incremental;
}

// The chain key of a name that is not in the static table: a hash with the top bit set, so
// that it is never the index of a static name.
std::uint32_t hashed_name_key(std::string_view name) noexcept {
  constexpr std::uint64_t multiplier = 0xff51afd7ed558ccdull;
  std::uint64_t hash = name.size() * 0x9e3779b97f4a7c15ull;
  const char* at = name.data();
  std::size_t left = name.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    hash = (hash ^ word) * multiplier;
    hash ^= hash >> 32;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, left);
    hash = (hash ^ word) * multiplier;
    hash ^= hash >> 32;
  }
  return static_cast<std::uint32_t>(hash) | 0x80000000u;
}

std::size_t bucket_of(std::uint32_t name_key) noexcept {
  return name_key <= hpack_static_table_size ? name_key : 64 + (name_key & 63);
}

}  // namespace

HpackEncoder::HpackEncoder() noexcept
    : table_(initial_peer_table_size),
      allowed_table_size_(std::min(initial_peer_table_size, limits::hpack_encoder_table_size)),
      smallest_allowed_since_block_(allowed_table_size_) {}

void HpackEncoder::set_peer_table_size(std::uint32_t size) noexcept {
  allowed_table_size_ = std::min<std::size_t>(size, limits::hpack_encoder_table_size);
  smallest_allowed_since_block_ = std::min(smallest_allowed_since_block_, allowed_table_size_);
}

std::size_t HpackEncoder::max_encoded_size(std::span<const PlannedField> fields) noexcept {
  std::size_t size = 2 * max_integer_bytes;  // two size updates
  for (const PlannedField& field : fields) {
    size += 1 + 2 * max_integer_bytes + field.name.size() + field.value.size();
  }
  return size;
}

std::size_t HpackEncoder::encode(std::span<const PlannedField> fields,
                                 std::span<std::uint8_t> out) noexcept {
  std::uint8_t* at = write_size_updates(out.data());
  for (const PlannedField& field : fields) at = write_field(at, field);
  return static_cast<std::size_t>(at - out.data());
}

std::uint8_t* HpackEncoder::write_size_updates(std::uint8_t* out) noexcept {
  if (smallest_allowed_since_block_ < table_.max_size()) {
    out = write_integer(out, 0x20, 5, smallest_allowed_since_block_);
    table_.set_max_size(smallest_allowed_since_block_);
  }
  if (allowed_table_size_ != table_.max_size()) {
    out = write_integer(out, 0x20, 5, allowed_table_size_);
    table_.set_max_size(allowed_table_size_);
  }
  smallest_allowed_since_block_ = allowed_table_size_;
  return out;
}

std::uint8_t* HpackEncoder::write_field(std::uint8_t* out, const PlannedField& field) noexcept {
  const std::size_t static_index = field.name == ":status"
                                       ? hpack_static_index::status
                                       : hpack_static_name_index(field.name);
  // A credential is never indexed, even an empty one that the static table has whole.
  if (static_index != 0 && !is_credential(static_index)) {
    if (const std::size_t whole = hpack_static_field_index(static_index, field.value); whole != 0) {
      return write_integer(out, 0x80, 7, whole);
    }
  }
  const Indexing indexing = indexing_of(field, static_index, table_.max_size());
  std::size_t name_index = static_index;
  std::uint32_t name_key = static_cast<std::uint32_t>(static_index);
  // Fields that are never indexed or are new in each response are not in the table, and
  // their names are in the static one; so are the names of credentials.
  if (indexing == Indexing::incremental || static_index == 0) {
    if (static_index == 0) name_key = hashed_name_key(field.name);
    const Found found = find(name_key, field.name, field.value);
    if (found.field_index != 0) return write_integer(out, 0x80, 7, found.field_index);
    if (name_index == 0) name_index = found.name_index;
  }
  switch (indexing) {
    case Indexing::incremental: out = write_integer(out, 0x40, 6, name_index); break;
    case Indexing::without: out = write_integer(out, 0x00, 4, name_index); break;
    case Indexing::never: out = write_integer(out, 0x10, 4, name_index); break;
  }
  if (name_index == 0) out = write_string(out, field.name);
  out = write_string(out, field.value);
  if (indexing == Indexing::incremental) insert(name_key, field.name, field.value);
  return out;
}

HpackEncoder::Found HpackEncoder::find(std::uint32_t name_key, std::string_view name,
                                       std::string_view value) const noexcept {
  Found found;
  const std::uint64_t oldest = next_sequence_ - table_.count();
  const std::uint64_t newest = next_sequence_ - 1;
  const bool static_name = name_key <= hpack_static_table_size;
  for (std::uint64_t sequence = newest_of_bucket_[bucket_of(name_key)]; sequence >= oldest;
       sequence = links_[sequence % link_count].older) {
    const Link& link = links_[sequence % link_count];
    if (link.name_key != name_key) continue;
    const std::size_t position = static_cast<std::size_t>(newest - sequence);
    const HpackDynamicTable::Entry entry = table_.at(position);
    // A static name's key is its index: equal keys are equal names.
    if (!static_name && entry.name != name) continue;
    if (entry.value == value) {
      found.field_index = first_dynamic_index + position;
      return found;
    }
    if (found.name_index == 0) found.name_index = first_dynamic_index + position;
  }
  return found;
}

void HpackEncoder::insert(std::uint32_t name_key, std::string_view name,
                          std::string_view value) noexcept {
  // indexing_of() admits only entries of at most a quarter of the table, which always fit.
  table_.insert(name, value);
  const std::uint64_t sequence = next_sequence_++;
  std::uint64_t& newest = newest_of_bucket_[bucket_of(name_key)];
  links_[sequence % link_count] = {newest, name_key};
  newest = sequence;
}

}  // namespace stavora::http2
