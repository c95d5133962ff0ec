// Counters and gauges written by one thread (their worker) and read by another (the scrape).
// The writer adds with a relaxed load and store, not a read-modify-write, so an update costs
// no locked instruction; the reader sees each value whole, perhaps a moment old.
#pragma once

#include <atomic>
#include <cstdint>

namespace stavora::metrics {

template <typename T>
class SingleWriter {
 public:
  // Only ever on the writer's thread.
  void add(T n) noexcept { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // Any thread.
  T value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{0};
};

using Counter = SingleWriter<std::uint64_t>;
using Gauge = SingleWriter<std::int64_t>;

}  // namespace stavora::metrics
