// Hands the fuzz input, as a client's first bytes, to a server connection of the real TLS
// configuration: the listener's context (versions, suites, groups, the ClientHello check
// that decides on TLS 1.3 tickets, the ALPN choice, the session cache and its lookups), on
// memory buffers. The server answers as far as the input takes it; what it writes is
// dropped. Before each input the cache holds one TLS 1.2 session and the tickets of one
// TLS 1.3 handshake, made at start-up by real handshakes, so that a ClientHello naming
// them (ids in the dictionary) reaches the resumption lookups.
//
// Session identifiers are made predictable for the fuzzer: 28 bytes of 'F' and a counter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "received_input.h"
#include "tls/identity.h"
#include "tls/tls_context.h"
#include "tls/tls_stream.h"

namespace {

using stavora::fuzz::require;

int predictable_session_id(SSL*, unsigned char* id, unsigned int* length) {
  static std::uint32_t counter = 0;
  const std::uint32_t n = counter++;
  *length = 32;
  for (int i = 0; i < 28; ++i) id[i] = 'F';
  for (int i = 0; i < 4; ++i) id[28 + i] = static_cast<unsigned char>(n >> (8 * (3 - i)));
  return 1;
}

// A P-256 key and a self-signed certificate for it, as the listener would load them.
stavora::tls::LoadedIdentity make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr);
  X509* cert = X509_new();
  require(cert != nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  require(X509_sign(cert, key, EVP_sha256()) > 0);

  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  require(length > 0);
  std::vector<std::string> chain{std::string(reinterpret_cast<char*>(der), length)};
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  der = nullptr;
  length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  require(length > 0);
  const std::string key_der(reinterpret_cast<char*>(der), length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto identity = stavora::tls::load_identity(chain, key_der);
  require(identity.has_value());
  return std::move(*identity);
}

// Moves what one side has written to the other.
void carry(SSL* from, SSL* to) {
  char buffer[16 * 1024];
  int n;
  while ((n = BIO_read(SSL_get_wbio(from), buffer, sizeof buffer)) > 0) {
    BIO_write(SSL_get_rbio(to), buffer, n);
  }
}

SSL* memory_ssl(SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  require(ssl != nullptr);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  return ssl;
}

// A whole handshake of a client of protocol `version` with the server context, and a read
// on each side so that TLS 1.3 tickets are issued.
void handshake(SSL_CTX* server_context, int version) {
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  require(client_context != nullptr);
  SSL_CTX_set_min_proto_version(client_context, version);
  SSL_CTX_set_max_proto_version(client_context, version);
  SSL* client = memory_ssl(client_context);
  SSL* server = memory_ssl(server_context);
  static const unsigned char alpn[] = "\x02h2";
  SSL_set_alpn_protos(client, alpn, sizeof alpn - 1);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  char byte;
  for (int round = 0; round < 8; ++round) {
    SSL_do_handshake(client);
    carry(client, server);
    SSL_do_handshake(server);
    SSL_read(server, &byte, 1);
    carry(server, client);
    SSL_read(client, &byte, 1);
  }
  require(SSL_is_init_finished(client) && SSL_is_init_finished(server));
  stavora::tls::keep_session_resumable(server);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_context);
  ERR_clear_error();
}

// What the cache was given at start-up, to give it again before each input (a TLS 1.3
// ticket leaves the cache with its first use). Never destroyed, like the context, so that
// the leak check at exit still sees them held.
std::vector<SSL_SESSION*>& made_sessions = *new std::vector<SSL_SESSION*>;
int (*store_in_cache)(SSL*, SSL_SESSION*) = nullptr;

int record_session(SSL* ssl, SSL_SESSION* session) {
  SSL_SESSION_up_ref(session);
  made_sessions.push_back(session);
  return store_in_cache(ssl, session);
}

SSL_CTX* server_context() {
  static auto& context = *new std::optional<stavora::tls::TlsContext>;
  if (!context) {
    auto created = stavora::tls::TlsContext::create(make_identity());
    require(created.has_value());
    context.emplace(std::move(*created));
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_generate_session_id(ctx, predictable_session_id);
    store_in_cache = SSL_CTX_sess_get_new_cb(ctx);
    SSL_CTX_sess_set_new_cb(ctx, record_session);
    handshake(ctx, TLS1_2_VERSION);
    handshake(ctx, TLS1_3_VERSION);
    SSL_CTX_sess_set_new_cb(ctx, store_in_cache);
    require(made_sessions.size() >= 2);
  }
  return context->native_handle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SSL_CTX* context = server_context();
  SSL* server = memory_ssl(context);
  for (SSL_SESSION* session : made_sessions) {
    SSL_SESSION_up_ref(session);
    store_in_cache(server, session);
  }
  BIO_write(SSL_get_rbio(server), data, static_cast<int>(size));
  SSL_set_accept_state(server);
  SSL_do_handshake(server);
  // Only a protocol this listener speaks is ever chosen.
  const unsigned char* chosen = nullptr;
  unsigned chosen_length = 0;
  SSL_get0_alpn_selected(server, &chosen, &chosen_length);
  if (chosen_length != 0) {
    const std::string_view name(reinterpret_cast<const char*>(chosen), chosen_length);
    require(name == stavora::tls::alpn_h2 || name == stavora::tls::alpn_http11);
  }
  stavora::tls::keep_session_resumable(server);
  SSL_free(server);
  ERR_clear_error();
  return 0;
}
