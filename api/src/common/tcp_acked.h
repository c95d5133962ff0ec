// What the peer of a TCP connection has taken: the bytes it has acknowledged, from the
// kernel's own count. Data waiting in socket buffers is invisible to the writer once it is
// written; this count still moves as the peer reads, so it tells a slow reader from a dead one.
#pragma once

#include <cstdint>
#include <optional>

namespace stavora::common {

// The bytes the peer of TCP socket `fd` has acknowledged so far; none when the descriptor
// is not a connected TCP socket or the kernel does not count them.
std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept;

}  // namespace stavora::common
