#include "common/tcp_acked.h"

#include <cstddef>

#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace stavora::common {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A kernel older than the field gives a shorter structure.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> tcp_bytes_unacked(int fd) noexcept {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

std::optional<TcpPeerGone> tcp_peer_gone(int fd) noexcept {
  // The state is the structure's first byte; nothing more is asked for.
  std::uint8_t state = 0;
  socklen_t length = sizeof state;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &length) != 0 || length < 1) {
    return std::nullopt;
  }
  // The kernel's connection states (include/net/tcp_states.h) in which the peer's FIN or
  // reset has come.
  constexpr std::uint8_t time_wait = 6, close = 7, close_wait = 8, last_ack = 9, closing = 11;
  switch (state) {
    case close_wait:
    case last_ack:
    case closing:
    case time_wait:
    case close:
      break;
    default:
      return std::nullopt;
  }
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  return TcpPeerGone{static_cast<std::uint64_t>(queued)};
}

}  // namespace stavora::common
