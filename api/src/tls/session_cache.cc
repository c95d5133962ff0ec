#include "tls/session_cache.h"

#include <iterator>

#include <openssl/tls1.h>

namespace stavora::tls {

namespace {

// Where an SSL_CTX keeps its cache, for the callbacks that only see the connection.
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

SessionCache& cache_of(SSL* ssl) {
  return *static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
}

std::string_view id_of(const SSL_SESSION* session) {
  unsigned length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  return {reinterpret_cast<const char*>(id), length};
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  cache_of(ssl).store(session);
  return 1;  // the cache keeps the reference it was given
}

SSL_SESSION* on_get_session(SSL* ssl, const unsigned char* id, int length, int* copy) {
  const std::string_view key(reinterpret_cast<const char*>(id), static_cast<std::size_t>(length));
  const int version = SSL_version(ssl);
  // OpenSSL receives a reference of its own either way: the cache's for a TLS 1.3 ticket,
  // which its first use consumes, a new one for a TLS 1.2 session.
  *copy = 0;
  return version == TLS1_3_VERSION ? cache_of(ssl).take(key, version)
                                   : cache_of(ssl).get(key, version);
}

}  // namespace

SessionCache::~SessionCache() {
  for (Entry& entry : order_) SSL_SESSION_free(entry.session);
}

void SessionCache::attach(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, cache_index(), this);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(context, on_new_session);
  SSL_CTX_sess_set_get_cb(context, on_get_session);
}

void SessionCache::store(SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  SSL_SESSION* replaced = nullptr;
  {
    std::lock_guard lock(mutex_);
    const std::string_view id = id_of(session);
    if (const auto found = by_id_.find(id); found != by_id_.end()) {
      replaced = found->second->session;
      found->second->session = session;
    } else {
      order_.push_back(Entry{std::string(id), session});
      by_id_.emplace(order_.back().id, std::prev(order_.end()));
      if (order_.size() >= capacity_) {
        dropped = order_.front().session;
        by_id_.erase(order_.front().id);
        order_.pop_front();
      }
    }
  }
  // Freeing outside the lock: it may take a while, and needs nothing of the cache.
  if (replaced != nullptr) SSL_SESSION_free(replaced);
  if (dropped != nullptr) SSL_SESSION_free(dropped);
}

SSL_SESSION* SessionCache::get(std::string_view id, int version) {
  std::lock_guard lock(mutex_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return nullptr;
  if (SSL_SESSION_get_protocol_version(found->second->session) != version) return nullptr;
  SSL_SESSION* session = found->second->session;
  SSL_SESSION_up_ref(session);
  return session;
}

SSL_SESSION* SessionCache::take(std::string_view id, int version) {
  std::lock_guard lock(mutex_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return nullptr;
  if (SSL_SESSION_get_protocol_version(found->second->session) != version) return nullptr;
  const auto entry = found->second;
  SSL_SESSION* session = entry->session;
  by_id_.erase(found);
  order_.erase(entry);
  return session;
}

std::size_t SessionCache::size() {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace stavora::tls
