// A bounded set of label values one worker has seen (route groups, failure kinds,
// upstreams), each with a fixed index into that worker's counters. Past `Capacity` values,
// every new one shares the overflow index, `Capacity`, whose label is `overflow_label`.
//
// Threads: `index_of` only on the worker's thread; `indices` and `name` from any thread. A name
// is written before its index is published (release) and never changes after.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace stavora::metrics {

inline constexpr std::string_view overflow_label = "other";

template <std::size_t Capacity>
class LabelSet {
 public:
  static constexpr std::size_t capacity = Capacity;

  std::size_t index_of(std::string_view name) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      if (names_[i] == name) return i;
    }
    if (n == Capacity) return Capacity;
    names_[n] = name;
    size_.store(n + 1, std::memory_order_release);
    return n;
  }

  // Any thread: how many indices are in use, the overflow index included once the set is full.
  std::size_t indices() const noexcept {
    const std::size_t n = size_.load(std::memory_order_acquire);
    return n == Capacity ? Capacity + 1 : n;
  }
  // The label of an index below `indices()`.
  std::string_view name(std::size_t i) const noexcept {
    return i < Capacity ? std::string_view(names_[i]) : overflow_label;
  }

 private:
  std::array<std::string, Capacity> names_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace stavora::metrics
