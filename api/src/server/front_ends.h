// Which front end serves an accepted connection. On the plain listener, HTTP/1.x at once.
// On the TLS listener, the connection waits for one of its worker's handshake slots,
// completes the TLS handshake within the handshake time-out (counted from the accept), and
// is then served with HTTP/2 when ALPN agreed on "h2", and with HTTP/1.x otherwise
// (including when the client offered no protocol).
#pragma once

#include <memory>

#include "server/worker.h"
#include "tls/tls_context.h"

namespace stavora::server {

// The connection starter of the plain server instance.
ConnectionStarter plain_connection_starter();

// The connection starter of the TLS server instance. The starter, and so the instance and
// each of its workers, shares the ownership of the TLS configuration.
ConnectionStarter tls_connection_starter(std::shared_ptr<tls::TlsContext> context);

}  // namespace stavora::server
