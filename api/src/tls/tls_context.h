// The TLS configuration of the TLS listener: one OpenSSL SSL_CTX, built once at start-up
// from the loaded identity and shared by every worker of the TLS server instance.
//
// Threads: the context is built on the main thread and only read afterwards, except for its
// session cache, which every worker's handshakes store into, look up and remove from. The
// cache is our own (OpenSSL's internal one is off) and takes its own lock for each of these.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/startup_error.h"
#include "tls/identity.h"
#include "tls/session_cache.h"

namespace stavora::tls {

// The ALPN protocol names this listener speaks, in its order of preference.
inline constexpr std::string_view alpn_h2 = "h2";
inline constexpr std::string_view alpn_http11 = "http/1.1";

class TlsContext {
 public:
  // The configuration for `identity`: TLS 1.2 and 1.3, the nine cipher suites in the
  // client's order of preference, groups X25519, P-256, P-384, no client certificates,
  // ALPN "h2" then "http/1.1", the shared session cache, stateful single-use TLS 1.3
  // tickets, no early data, no renegotiation.
  static std::expected<TlsContext, common::StartupError> create(const LoadedIdentity& identity);

  TlsContext(TlsContext&&) = default;
  TlsContext& operator=(TlsContext&&) = default;

  boost::asio::ssl::context& context() noexcept { return context_; }
  SSL_CTX* native_handle() noexcept { return context_.native_handle(); }
  std::size_t cached_sessions() { return cache_->size(); }

 private:
  TlsContext(std::unique_ptr<SessionCache> cache, boost::asio::ssl::context context)
      : cache_(std::move(cache)), context_(std::move(context)) {}

  // Declared first: the context, which refers to the cache, goes first.
  std::unique_ptr<SessionCache> cache_;
  boost::asio::ssl::context context_;
};

// What ALPN makes of a client's protocol list (the extension's wire form: length-prefixed
// names): the first of "h2" and "http/1.1" that the client offers, or nothing when it
// offers neither (the handshake then fails with the no_application_protocol alert).
std::optional<std::string_view> select_alpn(std::span<const unsigned char> offered) noexcept;

// OpenSSL sends a single ticket after a resumed TLS 1.3 handshake; this asks it for the
// rest of the tickets every handshake brings, to be sent by one more call of the handshake.
// True when there are any to send.
bool request_remaining_tickets(SSL* ssl) noexcept;

// Whether a client's psk_key_exchange_modes extension body offers psk_dhe_ke, the only
// resumption mode this listener accepts; TLS 1.3 tickets go only to clients that do.
bool offers_psk_dhe_ke(std::span<const unsigned char> modes) noexcept;

}  // namespace stavora::tls
