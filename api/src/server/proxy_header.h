// The PROXY protocol header (versions 1 and 2) that a TCP balancer sends first on each
// connection it passes on, to tell the address of the client it took the connection from.
// A pure parser: it reads the bytes received so far and says whether they make a header
// yet, and how long it is, so the caller takes exactly the header from the socket and
// leaves what follows to HTTP or TLS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace stavora::server {

// A client's address as the header carries it: 4 bytes (IPv4) or 16 (IPv6), network order.
struct ProxiedAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  friend bool operator==(const ProxiedAddress&, const ProxiedAddress&) = default;
};

struct ProxyHeader {
  enum class Status {
    // A prefix of a header: more bytes are needed, and every byte seen belongs to it.
    incomplete,
    // Not a header, or not one this proxy accepts: the connection must end.
    invalid,
    complete,
  };
  Status status = Status::incomplete;
  // Complete: the header's length in bytes.
  std::size_t length = 0;
  // Complete: the client's address, or none when the header tells none (version 1
  // "UNKNOWN", version 2 LOCAL, or an address family other than TCP over IPv4 or IPv6):
  // the connection's own peer stands for the client then.
  std::optional<ProxiedAddress> client;
};

// The header at the start of `received`, which holds every byte of the connection so far.
ProxyHeader parse_proxy_header(std::span<const std::uint8_t> received) noexcept;

}  // namespace stavora::server
