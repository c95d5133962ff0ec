// The TLS session cache of the TLS listener: the sessions that TLS 1.2 clients resume by
// session identifier and the stateful tickets that TLS 1.3 clients resume with, in memory,
// shared by every worker of the TLS server instance. It is made for 256 entries: an
// insertion that brings it to 256 drops the oldest entry at once, so it holds at most 255.
// A TLS 1.3 ticket is taken out of the cache by its first use, so it works once; a TLS 1.2
// session stays until it is the oldest.
//
// Threads: handshakes on every worker store, look up and take entries. OpenSSL calls the
// cache without a lock of its own, so the cache's mutex guards each of these; it is held
// for the lookup and the change to the entries, and sessions are freed after it is released.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/ssl.h>

namespace stavora::tls {

class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity) : capacity_(capacity) {}
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache();

  // Makes `context` keep its server sessions here instead of in OpenSSL's own cache. The
  // cache must outlive the context.
  void attach(SSL_CTX* context);

  // Keeps `session` (taking over one reference) under its identifier.
  void store(SSL_SESSION* session);
  // The session of protocol `version` stored under `id` with a new reference, left in the
  // cache; or nullptr.
  SSL_SESSION* get(std::string_view id, int version);
  // The session of protocol `version` stored under `id`, removed from the cache, with the
  // cache's reference; or nullptr. An entry of another version stays where it is.
  SSL_SESSION* take(std::string_view id, int version);

  std::size_t size();

 private:
  struct Entry {
    std::string id;
    SSL_SESSION* session;
  };

  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_id_;
};

}  // namespace stavora::tls
