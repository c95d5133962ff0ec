// The TLS configuration against a real OpenSSL client, with both ends in memory: the ALPN
// and resumption-mode choices, and the bound of the shared session cache.
#include <array>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "http/limits.h"
#include "test_certificates.h"
#include "tls/tls_context.h"
#include "tls/tls_stream.h"

namespace stavora::tls {
namespace {

using namespace testing_certificates;

std::vector<unsigned char> alpn_list(std::initializer_list<std::string_view> names) {
  std::vector<unsigned char> wire;
  for (std::string_view name : names) {
    wire.push_back(static_cast<unsigned char>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

TEST(TlsContextTest, AlpnTakesH2ThenHttp11WhateverTheClientsOrder) {
  struct Case {
    std::vector<unsigned char> offered;
    std::optional<std::string_view> chosen;
  };
  const std::vector<unsigned char> malformed{3, 'h', '2'};
  const Case cases[] = {
      {alpn_list({"h2", "http/1.1"}), "h2"},
      {alpn_list({"http/1.1", "h2"}), "h2"},
      {alpn_list({"spdy/3", "http/1.1"}), "http/1.1"},
      {alpn_list({"http/1.1"}), "http/1.1"},
      {alpn_list({"h2c", "http/1.0", "HTTP/1.1", "h3"}), std::nullopt},
      {alpn_list({}), std::nullopt},
      {malformed, std::nullopt},
      {{0, 2, 'h', '2'}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered.begin(), c.offered.end()));
    EXPECT_EQ(select_alpn(c.offered), c.chosen);
  }
}

TEST(TlsContextTest, TicketsOnlyForClientsThatResumeWithKeyExchange) {
  struct Case {
    std::vector<unsigned char> modes;
    bool offers;
  };
  const Case cases[] = {
      {{1, 1}, true},     // psk_dhe_ke
      {{2, 0, 1}, true},  // psk_ke, psk_dhe_ke
      {{1, 0}, false},    // psk_ke only
      {{0}, false},
      {{}, false},
      {{2, 1}, false},  // length beyond the body
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offers_psk_dhe_ke(c.modes), c.offers);
  }
}

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class TlsHandshakeTest : public testing::Test {
 protected:
  void SetUp() override {
    EvpPkeyPtr key = generate_ec("P-256");
    auto identity = load_identity(std::vector<std::string>{der_of(self_signed(key.get()).get())},
                                  pkcs8_der_of(key.get()));
    ASSERT_TRUE(identity) << identity.error().rendering();
    auto context = TlsContext::create(*identity);
    ASSERT_TRUE(context) << context.error().rendering();
    server_.emplace(std::move(*context));
    client_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
  }

  // One handshake over a BIO pair; true when both ends completed it and resumed `session`
  // when one is given. The client then reads what the server sent after the handshake
  // (TLS 1.3 tickets).
  bool handshake(int version, SSL_SESSION* session, SessionPtr* out_session = nullptr,
                 bool* resumed = nullptr) {
    SslPtr client(SSL_new(client_.get()));
    SslPtr server(SSL_new(server_->native_handle()));
    SSL_set_min_proto_version(client.get(), version);
    SSL_set_max_proto_version(client.get(), version);
    if (session != nullptr) SSL_set_session(client.get(), session);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      for (auto [ssl, done] : {std::pair{client.get(), &client_done}, {server.get(), &server_done}}) {
        if (*done) continue;
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
          *done = true;
        } else if (const int error = SSL_get_error(ssl, result);
                   error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          return false;
        }
      }
    }
    if (client_done && server_done && request_remaining_tickets(server.get())) {
      SSL_do_handshake(server.get());
    }
    char byte;
    SSL_read(client.get(), &byte, 1);  // takes in the tickets, finds no data
    ERR_clear_error();
    if (resumed != nullptr) *resumed = SSL_session_reused(server.get()) == 1;
    if (out_session != nullptr) out_session->reset(SSL_get1_session(client.get()));
    // Both ends close without close_notify; the server's streams keep its session anyway.
    keep_session_resumable(server.get());
    keep_session_resumable(client.get());
    return client_done && server_done;
  }

  std::size_t cached_sessions() { return server_->cached_sessions(); }

  std::optional<TlsContext> server_;
  std::unique_ptr<SSL_CTX, SslCtxFree> client_;
};

TEST_F(TlsHandshakeTest, SessionCacheKeepsTheNewest255) {
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 300; ++i) {
    SessionPtr session;
    ASSERT_TRUE(handshake(TLS1_2_VERSION, nullptr, &session));
    sessions.push_back(std::move(session));
    ASSERT_EQ(cached_sessions(), std::min<std::size_t>(i + 1, 255));
  }
  struct Case {
    std::size_t index;
    bool resumed;
  };
  // Sessions 0 to 44 have been dropped, oldest first. Resuming adds nothing to the cache; a
  // full handshake adds its session and drops the oldest one again.
  const Case cases[] = {{45, true}, {299, true}, {44, false}, {45, false}, {47, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    bool resumed = false;
    ASSERT_TRUE(handshake(TLS1_2_VERSION, sessions[c.index].get(), nullptr, &resumed));
    EXPECT_EQ(resumed, c.resumed);
  }
  EXPECT_EQ(cached_sessions(), 255u);
}

// A client keeps a copy of its ticket, as one that saved it to a file would: OpenSSL's own
// client would not offer a used ticket object again.
std::string der_of(SSL_SESSION* session) {
  unsigned char* data = nullptr;
  const int length = i2d_SSL_SESSION(session, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(data);
  return der;
}

SessionPtr session_of(const std::string& der) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  return SessionPtr(d2i_SSL_SESSION(nullptr, &data, static_cast<long>(der.size())));
}

TEST_F(TlsHandshakeTest, Tls13TicketsAreCachedAndWorkOnce) {
  // Every ticket the client receives goes through the client's new-session callback.
  static std::vector<std::string>* tickets = nullptr;
  std::vector<std::string> received;
  tickets = &received;
  SSL_CTX_set_session_cache_mode(client_.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(client_.get(), [](SSL*, SSL_SESSION* session) {
    tickets->push_back(der_of(session));
    return 0;
  });

  ASSERT_TRUE(handshake(TLS1_3_VERSION, nullptr));
  ASSERT_EQ(received.size(), limits::tls13_tickets);
  EXPECT_EQ(cached_sessions(), 4u);
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session_of(received[0]).get()), 86'400u);

  const std::vector<std::string> first = received;
  struct Case {
    std::size_t ticket;
    bool resumed;
  };
  const Case cases[] = {{0, true}, {0, false}, {3, true}, {3, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket);
    bool resumed = false;
    ASSERT_TRUE(handshake(TLS1_3_VERSION, session_of(first[c.ticket]).get(), nullptr, &resumed));
    EXPECT_EQ(resumed, c.resumed);
  }
  // Every handshake, resumed or not, brought 4 new tickets; each resumption took one away.
  EXPECT_EQ(cached_sessions(), 4u + 5 * 4 - 3);
  tickets = nullptr;
}

}  // namespace
}  // namespace stavora::tls
