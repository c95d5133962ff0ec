#include "server/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "http/limits.h"

namespace stavora::server {

namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view v1_prefix = "PROXY ";
// The longest version 1 header, "PROXY TCP6 " with two full IPv6 addresses and two ports,
// and the line end.
constexpr std::size_t v1_max_bytes = 107;

constexpr std::array<std::uint8_t, 12> v2_signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t v2_fixed_bytes = 16;

ProxyHeader invalid() noexcept { return {Status::invalid, 0, std::nullopt}; }
ProxyHeader incomplete() noexcept { return {Status::incomplete, 0, std::nullopt}; }

// True while `received` may still become `expected`: all it holds so far matches.
bool matches_so_far(std::span<const std::uint8_t> received, std::span<const std::uint8_t> expected) {
  const std::size_t n = std::min(received.size(), expected.size());
  return std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(n),
                    expected.begin());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A decimal port: 1 to 5 digits, no sign, no leading zero, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ProxiedAddress> parse_address(std::string_view text, bool v6) noexcept {
  char terminated[64];
  if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  ProxiedAddress address;
  address.v6 = v6;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, terminated, address.bytes.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", TCP6 alike, or
// "PROXY UNKNOWN" followed by anything up to the line end.
ProxyHeader parse_v1(std::span<const std::uint8_t> received) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(received.data()),
                              std::min(received.size(), v1_max_bytes));
  const std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    // A bare CR, or a byte no header holds, shows at once that none is coming.
    const std::size_t cr = text.find('\r');
    if (cr != std::string_view::npos && cr + 1 < text.size()) return invalid();
    for (char c : text) {
      if (c != '\r' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) {
        return invalid();
      }
    }
    return text.size() < v1_max_bytes ? incomplete() : invalid();
  }
  const std::size_t length = end + 2;
  std::string_view line = text.substr(v1_prefix.size(), end - v1_prefix.size());
  if (line.starts_with("UNKNOWN")) {
    if (line.size() > 7 && line[7] != ' ') return invalid();
    return {Status::complete, length, std::nullopt};
  }
  std::string_view words[5];
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t space = line.find(' ');
    if (i < 4 && space == std::string_view::npos) return invalid();
    if (i == 4 && space != std::string_view::npos) return invalid();
    words[i] = line.substr(0, space);
    line = i < 4 ? line.substr(space + 1) : std::string_view();
  }
  bool v6 = false;
  if (words[0] == "TCP6") {
    v6 = true;
  } else if (words[0] != "TCP4") {
    return invalid();
  }
  auto source = parse_address(words[1], v6);
  const auto destination = parse_address(words[2], v6);
  const auto source_port = parse_port(words[3]);
  const auto destination_port = parse_port(words[4]);
  if (!source || !destination || !source_port || !destination_port) return invalid();
  source->port = *source_port;
  return {Status::complete, length, source};
}

// The 12-byte signature, version and command, address family and transport, the length of
// what follows, then the addresses and optional extensions (which are skipped).
ProxyHeader parse_v2(std::span<const std::uint8_t> received) noexcept {
  if (received.size() < v2_fixed_bytes) return incomplete();
  const std::uint8_t version_command = received[12];
  const std::uint8_t family = received[13];
  const std::size_t rest = (std::size_t{received[14]} << 8) | received[15];
  if ((version_command >> 4) != 2) return invalid();
  const unsigned command = version_command & 0x0F;
  if (command > 1) return invalid();
  const std::size_t length = v2_fixed_bytes + rest;
  if (length > limits::proxy_header_max_bytes) return invalid();
  const std::size_t address_bytes = family == 0x11 ? 12 : family == 0x21 ? 36 : 0;
  if (rest < address_bytes) return invalid();
  // Datagram families cannot describe a stream connection.
  if ((family & 0x0F) == 0x02) return invalid();
  if (received.size() < length) return incomplete();
  // LOCAL: the balancer's own connection (a health check); the peer is who it says.
  if (command == 0 || address_bytes == 0) return {Status::complete, length, std::nullopt};
  ProxiedAddress client;
  client.v6 = family == 0x21;
  const std::size_t size = client.v6 ? 16 : 4;
  const std::uint8_t* addresses = received.data() + v2_fixed_bytes;
  std::memcpy(client.bytes.data(), addresses, size);
  const std::uint8_t* ports = addresses + 2 * size;
  client.port = static_cast<std::uint16_t>((ports[0] << 8) | ports[1]);
  return {Status::complete, length, client};
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const std::uint8_t> received) noexcept {
  if (received.empty()) return incomplete();
  if (received[0] == 'P') {
    if (!matches_so_far(received, bytes_of(v1_prefix))) return invalid();
    if (received.size() <= v1_prefix.size()) return incomplete();
    return parse_v1(received);
  }
  if (!matches_so_far(received, v2_signature)) return invalid();
  return parse_v2(received);
}

}  // namespace stavora::server
