// The HPACK static table (RFC 7541 Appendix A): the 61 fields both ends know without
// sending them, and the lookups of a name's index and of a whole field's that the encoder
// uses.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace stavora::http2 {

struct HpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

inline constexpr std::size_t hpack_static_table_size = 61;

// Entry i of the table is hpack_static_table[i - 1].
extern const std::array<HpackStaticEntry, hpack_static_table_size> hpack_static_table;

// The lowest index whose entry has the name `name` (lower case, as HTTP/2 sends names), or 0
// when no entry has it.
std::size_t hpack_static_name_index(std::string_view name) noexcept;

// The index of the entry with the name of entry `name_index` (the lowest index of that name)
// and the value `value`, or 0 when the table has no such entry.
std::size_t hpack_static_field_index(std::size_t name_index, std::string_view value) noexcept;

// Indexes of names the encoder treats apart (a unit test checks them against the table).
namespace hpack_static_index {
inline constexpr std::size_t status = 8;
inline constexpr std::size_t age = 21;
inline constexpr std::size_t authorization = 23;
inline constexpr std::size_t content_length = 28;
inline constexpr std::size_t content_range = 30;
inline constexpr std::size_t cookie = 32;
inline constexpr std::size_t etag = 34;
inline constexpr std::size_t last_modified = 44;
inline constexpr std::size_t location = 46;
inline constexpr std::size_t proxy_authorization = 49;
inline constexpr std::size_t set_cookie = 55;
}  // namespace hpack_static_index

}  // namespace stavora::http2
