/*
 * Answers two questions about the static table: which index a name has, and which of that name's
 * entries carries a given value. Two helper tables, computed at compile time from the one list of
 * entries, keep both searches short. A name lookup scans only names of equal length, and the index
 * it returns is where the value lookup starts, which stops at the end of that name's run. Nothing
 * here changes at run time.
 */
#include "http2/hpack_static_table.h"

#include <cstdint>

namespace stavora::http2 {

namespace {

// Position is the wire index minus one, so an entry moved or inserted renumbers all that follow.
// Entries of one name must stay adjacent, since both helper tables compare neighbours only.
constexpr std::array<HpackStaticEntry, hpack_static_table_size> entries = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

constexpr std::size_t longest_name = 27;  // access-control-allow-origin

// The indexes of the distinct names, grouped by name length, so that a lookup compares a
// name with the few entries of its length only.
struct NamesByLength {
  // Only 52 of the 61 slots are filled, as repeated names count once; the rest stay 0 and lie
  // outside every group.
  std::array<std::uint8_t, hpack_static_table_size> indexes{};
  std::array<std::uint8_t, longest_name + 2> start{};  // group of length n: [start[n], start[n+1])
};

// Makes one pass over the entries per length. Length 3 gives age (21) and via (60), so start[3] is
// 0 and start[4] is 2.
constexpr NamesByLength make_names_by_length() {
  NamesByLength names;
  std::size_t placed = 0;
  for (std::size_t length = 0; length <= longest_name; ++length) {
    names.start[length] = static_cast<std::uint8_t>(placed);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool first_of_name = i == 0 || entries[i - 1].name != entries[i].name;
      if (entries[i].name.size() == length && first_of_name) {
        names.indexes[placed++] = static_cast<std::uint8_t>(i + 1);
      }
    }
  }
  // Closes the last group, so that the lookup can read start[n + 1] for the longest name too.
  names.start[longest_name + 1] = static_cast<std::uint8_t>(placed);
  return names;
}

constexpr NamesByLength names_by_length = make_names_by_length();

// For each index, one past the last index of the same name: the entries of one name are
// neighbours.
constexpr std::array<std::uint8_t, hpack_static_table_size + 1> make_name_ends() {
  std::array<std::uint8_t, hpack_static_table_size + 1> ends{};
  // Runs downwards because an entry inside a run copies the end already found for its successor:
  // 14 gets 15, and 13 down to 8 inherit it.
  for (std::size_t index = hpack_static_table_size; index >= 1; --index) {
    const bool last_of_name =
        index == hpack_static_table_size || entries[index].name != entries[index - 1].name;
    ends[index] = static_cast<std::uint8_t>(last_of_name ? index + 1 : ends[index + 1]);
  }
  return ends;
}

constexpr std::array<std::uint8_t, hpack_static_table_size + 1> name_ends = make_name_ends();

}  // namespace

const std::array<HpackStaticEntry, hpack_static_table_size> hpack_static_table = entries;

std::size_t hpack_static_name_index(std::string_view name) noexcept {
  // Keeps the reads of start within the array.
  if (name.size() > longest_name) return 0;
  const std::size_t end = names_by_length.start[name.size() + 1];
  for (std::size_t at = names_by_length.start[name.size()]; at < end; ++at) {
    const std::size_t index = names_by_length.indexes[at];
    // The first letter tells most names of one length apart without a call to compare.
    const std::string_view candidate = entries[index - 1].name;
    // An empty name never gets here, its group being empty, so name[0] exists.
    if (candidate[0] == name[0] && candidate == name) return index;
  }
  return 0;
}

std::size_t hpack_static_field_index(std::size_t name_index, std::string_view value) noexcept {
  // For ":status" (8) the scan covers 8 to 14, and "404" returns 13. A name index of 0 returns 0,
  // since name_ends[0] is 0.
  for (std::size_t index = name_index; index < name_ends[name_index]; ++index) {
    if (entries[index - 1].value == value) return index;
  }
  return 0;
}

}  // namespace stavora::http2
