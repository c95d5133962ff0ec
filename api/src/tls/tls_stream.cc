/*
 * Marks finished connections as shut down from the stream's destructor body, before the base class
 * frees the SSL.
 */
#include "tls/tls_stream.h"

#include <openssl/ssl.h>

namespace stavora::tls {

TlsStream::~TlsStream() { keep_session_resumable(native_handle()); }

void keep_session_resumable(SSL* ssl) noexcept {
  if (ssl != nullptr && SSL_is_init_finished(ssl)) {
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
}

}  // namespace stavora::tls
