// The metrics listener's address, `host:port` with an IPv4 host or a bracketed IPv6 host,
// and the listening socket bound to it at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/startup_error.h"
#include "common/unique_fd.h"

namespace stavora::metrics {

struct MetricsAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string text;  // as parsed: "127.0.0.1:9464", "[::1]:9464"
};

// The port: decimal digits only (leading zeros allowed), at most 65535. The host: an IPv4
// address in dotted decimal, or an IPv6 address in brackets without a zone. Anything else is
// an address syntax error.
std::expected<MetricsAddress, common::StartupError> parse_metrics_address(std::string_view text);

// Creates the socket, sets SO_REUSEADDR, binds and listens.
std::expected<common::UniqueFd, common::StartupError> bind_metrics_listener(const MetricsAddress& address);

}  // namespace stavora::metrics
