// The HPACK dynamic table of one decoder (RFC 7541 2.3.2, 4): the fields the client chose to
// index, newest first, each counted as its name and value plus 32 bytes, the oldest evicted
// whenever an insertion or a size update would pass the table's maximum size. The maximum
// never passes limits::hpack_table_size, so the table allocates nothing: its texts sit
// in a fixed store, each entry's name and value side by side, so that an entry is handed
// out as views without copying.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.h"

namespace stavora::http2 {

class HpackDynamicTable {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;
  };

  // The size RFC 7541 counts for an entry.
  static constexpr std::size_t entry_size(std::size_t name_size, std::size_t value_size) {
    return name_size + value_size + 32;
  }

  explicit HpackDynamicTable(std::size_t max_size = limits::hpack_table_size) noexcept;

  std::size_t count() const noexcept { return count_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_size_; }

  // Entry `i`, 0 being the newest; i < count(). The views stay valid until the next change.
  Entry at(std::size_t i) const noexcept;

  // A size update: evicts until the table fits `max_size`, at most limits::hpack_table_size.
  void set_max_size(std::size_t max_size) noexcept;

  // Adds a field as the newest entry after evicting what it needs. A field larger than the
  // maximum size empties the table and is not added. `name` and `value` may be views into
  // this table, even of an entry that the insertion evicts.
  void insert(std::string_view name, std::string_view value) noexcept;

 private:
  // Every entry is at least 32 bytes, so this many fit, plus the one being added before
  // the oldest make room for it.
  static constexpr std::size_t max_entries = limits::hpack_table_size / 32 + 1;
  // Texts of the live entries take at most the maximum size; the store has twice that, so
  // that a new entry always goes at the end, and the live texts are moved to the front
  // (at most once per limits::hpack_table_size bytes added) when it would pass the end.
  static constexpr std::size_t store_size = 2 * limits::hpack_table_size;

  struct Slot {
    std::uint16_t offset;  // in store_
    std::uint16_t name_size;
    std::uint16_t value_size;
  };

  const Slot& slot(std::size_t i) const noexcept;
  void evict_oldest() noexcept;
  void make_room_at_end(std::size_t bytes, std::string_view& name, std::string_view& value) noexcept;

  std::array<Slot, max_entries> slots_{};
  std::size_t oldest_ = 0;  // slot of the oldest entry
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  std::size_t max_size_;
  std::size_t store_end_ = 0;  // end of the newest entry's texts
  std::array<char, store_size> store_;
};

}  // namespace stavora::http2
