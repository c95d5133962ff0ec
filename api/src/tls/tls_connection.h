// How a connection on the TLS listener is served: it waits for one of its worker's
// handshake slots, completes the TLS handshake within the handshake time-out (counted from
// the accept), and is then served with HTTP/2 when ALPN agreed on "h2", and with HTTP/1.x
// otherwise (including when the client offered no protocol).
#pragma once

#include <chrono>

#include "server/worker.h"
#include "tls/tls_context.h"

namespace stavora::tls {

// From the accept of the connection to the end of its handshake, including the time it
// waits for one of its worker's handshake slots.
inline constexpr auto handshake_timeout = std::chrono::seconds(3);

// The connection starter of the TLS server instance. `context` must outlive the instance.
server::ConnectionStarter tls_connection_starter(TlsContext& context);

}  // namespace stavora::tls
