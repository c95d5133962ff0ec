// What the stream-parser harnesses share: the fuzz data arriving in reads of a chosen size
// into a buffer the parser consumes from, and a check that ends the run when it fails.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace stavora::fuzz {

// Input not yet consumed, and the part of the fuzz data still to be "received".
struct Connection {
  std::string buffer;
  std::string_view unread;
  std::size_t read_size;

  bool read_some() {
    if (unread.empty()) return false;
    const std::size_t n = unread.size() < read_size ? unread.size() : read_size;
    buffer.append(unread.substr(0, n));
    unread.remove_prefix(n);
    return true;
  }
};

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace stavora::fuzz
