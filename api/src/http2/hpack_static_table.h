// The HPACK static table (RFC 7541 Appendix A): the 61 fields both ends know without
// sending them, and the lookup of a name's index that the encoder uses.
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

}  // namespace stavora::http2
