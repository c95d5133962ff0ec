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
// The bytes written to TCP socket `fd` that its peer has not acknowledged yet.
std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept;

// The peer of TCP socket `fd` has closed its side or reset the connection: the bytes written
// that it has not acknowledged by then, which it will never take. None while the peer is
// still there (or the descriptor is not a connected TCP socket).
struct TcpPeerGone {
  std::uint64_t unacknowledged = 0;
};
std::optional<TcpPeerGone> tcp_peer_gone(int fd) noexcept;

}  // namespace stavora::common
