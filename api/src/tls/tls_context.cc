/*
 * Builds the server's SSL_CTX and supplies the decisions OpenSSL asks for during a handshake.
 * create() makes the context and its session cache, and configure() applies the settings, stopping
 * at the first step that fails with an error naming it. Per connection, client_hello_callback may
 * turn tickets off, which request_remaining_tickets() later reads back, and select_alpn_callback
 * settles the protocol. Both callbacks leave the parsing to functions that work on plain byte
 * spans.
 */
#include "tls/tls_context.h"

#include <chrono>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include "http/limits.h"

namespace stavora::tls {
namespace {

using common::StartupError;

// TLS 1.2 suites, in the order offered to the client's preference; TLS 1.3 suites apart,
// as OpenSSL configures them apart.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13_ciphersuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "X25519:P-256:P-384";

// Sessions are only ever resumed by this one context.
constexpr unsigned char session_id_context[] = "stavora-api-new";

// psk_key_exchange_modes value of psk_dhe_ke (RFC 8446, 4.2.9).
constexpr unsigned char psk_dhe_ke = 1;

// Must run right after the failed call, since it takes its detail from the newest entry of the
// thread's OpenSSL error queue. With an empty queue the reason is the step name alone.
StartupError configuration_failed(const char* step) {
  std::string reason = step;
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason += ": ";
    reason += text;
  }
  ERR_clear_error();
  return StartupError::rendered("General(" + common::quoted(reason) + ")");
}

int select_alpn_callback(SSL*, const unsigned char** out, unsigned char* out_length,
                         const unsigned char* in, unsigned in_length, void*) {
  // The result views one of the header's constants, not the client's buffer, so the pointer handed
  // to OpenSSL stays valid after the callback returns.
  const auto chosen = select_alpn({in, in_length});
  if (!chosen) return SSL_TLSEXT_ERR_ALERT_FATAL;  // sends no_application_protocol
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *out_length = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.3 tickets are for clients that can resume with them: without psk_dhe_ke a ticket
// would only take a cache entry from someone who can.
int client_hello_callback(SSL* ssl, int*, void*) {
  const unsigned char* modes = nullptr;
  std::size_t length = 0;
  // An absent extension counts as no offer. The zero applies to this connection only, and the
  // handshake still goes on.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk_kex_modes, &modes, &length) != 1 ||
      !offers_psk_dhe_ke({modes, length})) {
    SSL_set_num_tickets(ssl, 0);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

struct SslCtxFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

std::expected<void, StartupError> configure(SSL_CTX* ctx, const LoadedIdentity& identity,
                                            SessionCache& cache) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(configuration_failed("protocol versions"));
  }
  if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, tls13_ciphersuites) != 1) {
    return std::unexpected(configuration_failed("cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, groups) != 1) {
    return std::unexpected(configuration_failed("key-exchange groups"));
  }
  // No SSL_OP_CIPHER_SERVER_PREFERENCE: the client's order decides. No TLS 1.2 tickets, and
  // with SSL_OP_NO_TICKET TLS 1.3 tickets are stateful: identifiers into the session cache.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Only the configured chain is sent, never one completed from a certificate store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  // The certificate goes in first so that OpenSSL can refuse a key that does not belong to it.
  if (SSL_CTX_use_certificate(ctx, identity.end_entity()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, identity.key()) != 1) {
    return std::unexpected(configuration_failed("certificate and key"));
  }
  for (const X509Ptr& certificate : identity.intermediates()) {
    if (SSL_CTX_add1_chain_cert(ctx, certificate.get()) != 1) {
      return std::unexpected(configuration_failed("certificate chain"));
    }
  }

  SSL_CTX_set_timeout(ctx, std::chrono::seconds(limits::tls_session_lifetime).count());
  // The context is 15 bytes long: the - 1 leaves out the literal's terminating NUL.
  if (SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof session_id_context - 1) != 1 ||
      SSL_CTX_set_num_tickets(ctx, limits::tls13_tickets) != 1 ||
      SSL_CTX_set_max_early_data(ctx, 0) != 1) {
    return std::unexpected(configuration_failed("session resumption"));
  }
  // Attached after the last step that can fail, so a context dropped on an error never points at
  // the cache, which create() destroys first.
  cache.attach(ctx);
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn_callback, nullptr);
  return {};
}

}  // namespace

std::expected<TlsContext, StartupError> TlsContext::create(const LoadedIdentity& identity) {
  // Errors left by earlier OpenSSL calls would otherwise show up in configuration_failed()'s text.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return std::unexpected(configuration_failed("context"));
  // On the heap, so the address the context stores stays the same when the TlsContext is moved.
  auto cache = std::make_unique<SessionCache>(limits::tls_session_cache_size);
  if (auto configured = configure(ctx.get(), identity, *cache); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  return TlsContext(std::move(cache), boost::asio::ssl::context(ctx.release()));
}

std::optional<std::string_view> select_alpn(std::span<const unsigned char> offered) noexcept {
  bool h2 = false;
  bool http11 = false;
  while (!offered.empty()) {
    const std::size_t length = offered.front();
    // The length byte itself counts in size(): 02 "h2" has size 3 and passes, while 03 "h2" is cut
    // short and fails. A bad entry rejects the whole list, even after "h2" was seen.
    if (length == 0 || length >= offered.size()) return std::nullopt;  // malformed list
    const std::string_view name(reinterpret_cast<const char*>(offered.data() + 1), length);
    h2 = h2 || name == alpn_h2;
    http11 = http11 || name == alpn_http11;
    offered = offered.subspan(1 + length);
  }
  if (h2) return alpn_h2;
  if (http11) return alpn_http11;
  return std::nullopt;
}

bool request_remaining_tickets(SSL* ssl) noexcept {
  if (SSL_version(ssl) != TLS1_3_VERSION || SSL_session_reused(ssl) != 1 ||
      SSL_get_num_tickets(ssl) == 0) {
    return false;
  }
  bool requested = false;
  // Starts at 1 for the ticket OpenSSL sends by itself: with two tickets configured, this asks for
  // one.
  for (std::size_t i = 1; i < SSL_get_num_tickets(ssl); ++i) {
    // The call stands left of the || so that it still runs once an earlier request has succeeded.
    requested = SSL_new_session_ticket(ssl) == 1 || requested;
  }
  return requested;
}

bool offers_psk_dhe_ke(std::span<const unsigned char> modes) noexcept {
  // The first byte counts the modes after it: {1, 1} offers psk_dhe_ke, {1, 0} does not, and {2,
  // 1} is malformed. Testing for empty first keeps size() - 1 from wrapping.
  if (modes.empty() || modes.front() != modes.size() - 1) return false;
  for (const unsigned char mode : modes.subspan(1)) {
    if (mode == psk_dhe_ke) return true;
  }
  return false;
}

}  // namespace stavora::tls
