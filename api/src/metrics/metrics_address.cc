/*
 * Turns an address text into an endpoint, then opens a listening socket on it.
 * `parse_metrics_address` splits the text and hands the halves to `parse_host` and `parse_port`;
 * if either yields nothing, the whole text is refused. `bind_metrics_listener` takes the parsed
 * result and reports a failing system call by its errno.
 */
#include "metrics/metrics_address.h"

#include <cerrno>
#include <optional>

#include <sys/socket.h>

#include "common/ascii.h"
#include "http/limits.h"

namespace stavora::metrics {

namespace asio = boost::asio;

namespace {

std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long port = 0;
  for (char c : text) {
    if (!common::is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so `port` never grows far enough to overflow, however long the
    // text is.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(port);
}

std::optional<asio::ip::address> parse_host(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    // The address parser would accept a zone after a percent sign, so it is refused beforehand.
    if (inner.find('%') != std::string::npos) return std::nullopt;
    const auto v6 = asio::ip::make_address_v6(inner, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v6);
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v4);
}

}  // namespace

std::expected<MetricsAddress, common::StartupError> parse_metrics_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464". Unbracketed "::1:9464" leaves "::1", which the IPv4 parser
  // refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(common::StartupError::address_syntax());
  const auto host = parse_host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!host || !port) return std::unexpected(common::StartupError::address_syntax());
  MetricsAddress result{{*host, *port}, {}};
  const std::string host_text = host->to_string();
  // Rebuilt from the parsed values, so port "09464" appears as 9464.
  result.text = (host->is_v6() ? "[" + host_text + "]" : host_text) + ":" + std::to_string(*port);
  return result;
}

std::expected<common::UniqueFd, common::StartupError> bind_metrics_listener(const MetricsAddress& address) {
  const auto& endpoint = address.endpoint;
  common::UniqueFd socket(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(common::StartupError::os(errno));
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.fd(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(socket.fd(), limits::listen_backlog) != 0) {
    // errno is read here before `socket` goes out of scope, where closing it could overwrite the
    // value.
    return std::unexpected(common::StartupError::os(errno));
  }
  return socket;
}

}  // namespace stavora::metrics
