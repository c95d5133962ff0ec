/*
 * Passes whole lines from one appending thread to one taking thread under a single mutex, with a
 * flag that lets one append between two takes ask for the writer.
 */
#include "main/access_log_buffer.h"

#include <utility>

namespace stavora::main {

AccessLogBuffer::AccessLogBuffer(std::size_t capacity) : capacity_(capacity) {
  lines_.reserve(capacity);
}

AccessLogBuffer::Appended AccessLogBuffer::append(std::string_view line) noexcept {
  const std::lock_guard lock(mutex_);
  // The subtraction cannot wrap: lines_ stays within capacity_ as long as take is handed an empty
  // string.
  if (line.size() > capacity_ - lines_.size()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Appended::dropped;
  }
  // Within the reserved capacity: no allocation.
  lines_.append(line);
  if (writer_wanted_ || lines_.size() <= capacity_ / 2) return Appended::kept;
  writer_wanted_ = true;
  return Appended::kept_writer_wanted;
}

void AccessLogBuffer::take(std::string& spare) noexcept {
  const std::lock_guard lock(mutex_);
  lines_.swap(spare);
  writer_wanted_ = false;
}

void AccessLogBuffer::retire() noexcept {
  const std::lock_guard lock(mutex_);
  retired_ = true;
}

bool AccessLogBuffer::retired() noexcept {
  const std::lock_guard lock(mutex_);
  return retired_;
}

}  // namespace stavora::main
