#include "http2/hpack_dynamic_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace stavora::http2 {

namespace {

bool points_into(std::string_view text, const char* begin, const char* end) {
  return !text.empty() && std::greater_equal<>()(text.data(), begin) &&
         std::less<>()(text.data(), end);
}

}  // namespace

HpackDynamicTable::HpackDynamicTable(std::size_t max_size) noexcept
    : max_size_(std::min(max_size, limits::hpack_table_size)) {}

const HpackDynamicTable::Slot& HpackDynamicTable::slot(std::size_t i) const noexcept {
  std::size_t at = oldest_ + (count_ - 1 - i);
  if (at >= max_entries) at -= max_entries;
  return slots_[at];
}

HpackDynamicTable::Entry HpackDynamicTable::at(std::size_t i) const noexcept {
  const Slot& s = slot(i);
  const char* const name = store_.data() + s.offset;
  return {{name, s.name_size}, {name + s.name_size, s.value_size}};
}

void HpackDynamicTable::evict_oldest() noexcept {
  const Slot& s = slots_[oldest_];
  size_ -= entry_size(s.name_size, s.value_size);
  if (++oldest_ == max_entries) oldest_ = 0;
  if (--count_ == 0) store_end_ = 0;
}

void HpackDynamicTable::set_max_size(std::size_t max_size) noexcept {
  max_size_ = std::min(max_size, limits::hpack_table_size);
  while (size_ > max_size_) evict_oldest();
}

// Moves the live texts to the front of the store when `bytes` more would pass its end. The
// views of a new entry's texts that point into the store are moved with them.
void HpackDynamicTable::make_room_at_end(std::size_t bytes, std::string_view& name,
                                         std::string_view& value) noexcept {
  if (store_end_ + bytes <= store_size) return;
  const std::size_t live_begin = slots_[oldest_].offset;
  const char* const old_begin = store_.data() + live_begin;
  const char* const old_end = store_.data() + store_end_;
  for (std::string_view* text : {&name, &value}) {
    if (points_into(*text, old_begin, old_end)) {
      *text = {text->data() - live_begin, text->size()};
    }
  }
  std::memmove(store_.data(), old_begin, store_end_ - live_begin);
  store_end_ -= live_begin;
  for (std::size_t i = 0, at = oldest_; i < count_; ++i) {
    slots_[at].offset = static_cast<std::uint16_t>(slots_[at].offset - live_begin);
    if (++at == max_entries) at = 0;
  }
}

void HpackDynamicTable::insert(std::string_view name, std::string_view value) noexcept {
  const std::size_t added = entry_size(name.size(), value.size());
  if (added > max_size_) {
    while (count_ > 0) evict_oldest();
    return;
  }
  // The new entry's texts are copied before the oldest entries make room for it, since
  // they may be the texts of an entry that goes.
  const std::size_t bytes = name.size() + value.size();
  if (count_ > 0) make_room_at_end(bytes, name, value);
  char* const out = store_.data() + store_end_;
  if (!name.empty()) std::memmove(out, name.data(), name.size());
  if (!value.empty()) std::memmove(out + name.size(), value.data(), value.size());
  std::size_t at = oldest_ + count_;
  if (at >= max_entries) at -= max_entries;
  slots_[at] = {static_cast<std::uint16_t>(store_end_), static_cast<std::uint16_t>(name.size()),
                static_cast<std::uint16_t>(value.size())};
  ++count_;
  size_ += added;
  store_end_ += bytes;
  while (size_ > max_size_) evict_oldest();
}

}  // namespace stavora::http2
