// Connections that come through a TCP balancer speaking the PROXY protocol (PROXY_PROTOCOL=1).
// Each must begin with a PROXY header (version 1 or 2, server/proxy_header.h), whole within
// the head time-out of its accept and no longer than its bound. The address the header
// carries becomes the connection's client address, and the connection goes on to its front
// end (HTTP/1.x, or TLS first) as if just accepted, its time-outs still counted from the
// accept. A connection without a valid header is closed without a word: whatever it sent is
// not a request from a client this proxy can name.
#pragma once

#include "server/worker.h"

namespace stavora::server {

// The environment variable that turns the PROXY protocol on for both listeners.
inline constexpr const char* proxy_protocol_variable = "PROXY_PROTOCOL";

// The connection starter that reads the PROXY header, then hands the connection to
// `front_end` with the client's address from the header.
ConnectionStarter proxied_connection_starter(ConnectionStarter front_end);

}  // namespace stavora::server
