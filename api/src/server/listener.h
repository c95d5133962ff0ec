// The listening sockets: the listen address made from a port text, and a TCP socket bound
// to it and listening, created before the server instance that serves it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include "common/startup_error.h"
#include "common/unique_fd.h"

namespace stavora::server {

struct ListenAddress {
  sockaddr_in address{};
  std::string text;  // as parsed: "0.0.0.0:3000"
};

// "0.0.0.0:" followed by the port text, parsed as an IPv4 socket address: the port must be
// decimal digits only (leading zeros allowed) with a value of at most 65535.
std::expected<ListenAddress, common::StartupError> parse_listen_address(std::string_view port_text);

// A listening socket that owns its descriptor until released.
using ListeningSocket = common::UniqueFd;

// Creates the socket, sets SO_REUSEADDR, binds and listens with the fixed backlog.
std::expected<ListeningSocket, common::StartupError> bind_listener(const ListenAddress& address);

// The text of an environment variable when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name);

}  // namespace stavora::server
