// The TLS stream of one connection on the TLS listener: an Asio SSL stream over the
// connection's TCP socket that, when it ends, leaves the connection's session in the shared
// session cache, whether or not the connection ended with a close_notify.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include "http/connection_socket.h"

namespace stavora::tls {

class TlsStream : public boost::asio::ssl::stream<http::ConnectionSocket> {
 public:
  using Base = boost::asio::ssl::stream<http::ConnectionSocket>;
  using Base::Base;
  TlsStream(TlsStream&&) = default;
  ~TlsStream();
};

// OpenSSL drops the session of a connection freed without having sent close_notify from the
// cache, a guard against truncation that HTTP's own framing makes needless. Most clients
// simply close, so this marks the connection as shut down to keep its session (and, on TLS
// 1.3, its last ticket) resumable. Safe on a null handle and on an unfinished handshake,
// whose session OpenSSL never caches.
void keep_session_resumable(SSL* ssl) noexcept;

}  // namespace stavora::tls
