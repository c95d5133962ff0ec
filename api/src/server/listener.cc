/*
 * Turns a port text into an IPv4 address on all interfaces, and that address into a listening
 * descriptor; failures come back as values.
 */
#include "server/listener.h"

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>

#include "common/ascii.h"
#include "http/limits.h"
#include "common/utf8.h"

namespace stavora::server {

std::expected<ListenAddress, common::StartupError> parse_listen_address(std::string_view port_text) {
  if (port_text.empty()) return std::unexpected(common::StartupError::address_syntax());
  unsigned long port = 0;
  for (char c : port_text) {
    if (!common::is_digit(c)) return std::unexpected(common::StartupError::address_syntax());
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so port never exceeds 655359 and long input cannot overflow:
    // "65536" fails at its last digit.
    if (port > 65535) return std::unexpected(common::StartupError::address_syntax());
  }
  ListenAddress result;
  result.address.sin_family = AF_INET;
  result.address.sin_addr.s_addr = htonl(INADDR_ANY);
  result.address.sin_port = htons(static_cast<std::uint16_t>(port));
  result.text = "0.0.0.0:" + std::to_string(port);
  return result;
}

std::expected<ListeningSocket, common::StartupError> bind_listener(const ListenAddress& address) {
  ListeningSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(common::StartupError::os(errno));
  const int on = 1;
  // SO_REUSEADDR must precede bind to affect it; the chain stops at the first failure, leaving
  // that call's errno.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address.address),
             sizeof address.address) != 0 ||
      ::listen(socket.fd(), limits::listen_backlog) != 0) {
    // errno is read before the destructor of socket closes the descriptor.
    return std::unexpected(common::StartupError::os(errno));
  }
  return socket;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  // Copied, since a later setenv may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace stavora::server
