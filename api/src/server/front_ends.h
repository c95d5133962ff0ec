// Which front end serves an accepted connection. On the plain listener, HTTP/1.x at once.
// On the TLS listener, the connection waits for one of its worker's handshake slots,
// completes the TLS handshake within the handshake time-out (counted from the accept), and
// is then served with HTTP/2 when ALPN agreed on "h2", and with HTTP/1.x otherwise
// (including when the client offered no protocol).
#pragma once

#include "server/worker.h"
#include "tls/tls_context.h"

namespace stavora::server {

// The connection starter of the plain server instance.
ConnectionStarter plain_connection_starter();

// The connection starter of the TLS server instance. `context` must outlive the instance.
ConnectionStarter tls_connection_starter(tls::TlsContext& context);

}  // namespace stavora::server
