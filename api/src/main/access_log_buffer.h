// One worker's access-log records on their way to the writer thread: a buffer of whole
// lines with a fixed capacity. The worker appends; the writer takes everything at once by
// exchanging the buffer for an empty one of the same capacity, so the lock is held only for
// an append or an exchange, never while anything is written out. A line that does not fit
// is dropped and counted, and nothing ever grows.
//
// Threads: `append` on the worker's thread, `take` on the writer's, `dropped` on any.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace stavora::main {

class AccessLogBuffer {
 public:
  explicit AccessLogBuffer(std::size_t capacity);

  enum class Appended {
    kept,
    // Kept, and the buffer has just passed half full: the writer should come.
    kept_writer_wanted,
    dropped,
  };
  Appended append(std::string_view line) noexcept;

  // Exchanges the lines held for `spare`, which must be empty and have this buffer's
  // capacity; `spare` comes back with the lines, the buffer stays with the spare storage.
  void take(std::string& spare) noexcept;

  // The worker is gone: no line follows. True once `retire` has been called.
  void retire() noexcept;
  bool retired() noexcept;

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::string lines_;
  bool writer_wanted_ = false;
  bool retired_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace stavora::main
