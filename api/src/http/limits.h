// Every limit and time-out of the server and the forwarding path, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace stavora::limits {

using namespace std::chrono_literals;

// Server instances and their connections.
inline constexpr std::size_t max_connections_per_worker = 25'600;
inline constexpr int listen_backlog = 128;
inline constexpr auto accept_pause_after_listener_error = 500ms;
// The keep-alive and request time-outs share one deadline queue, so they must stay equal.
inline constexpr auto keep_alive = 5s;
inline constexpr auto client_request_timeout = 5s;
static_assert(keep_alive == client_request_timeout);
inline constexpr auto client_disconnect_timeout = 1s;
// A TLS connection's handshake must be done within this time from its accept, including
// the time it waits for one of its worker's handshake slots.
inline constexpr auto tls_handshake_timeout = 3s;
inline constexpr std::size_t max_header_fields = 96;
inline constexpr std::size_t max_head_bytes = 128 * 1024;
inline constexpr auto graceful_stop_timeout = 30s;
inline constexpr auto graceful_stop_poll_interval = 1s;
inline constexpr auto stopped_grace_delay = 300ms;

// HTTP/1.x response writing: pulling a streamed body pauses once this much waits unsent.
inline constexpr std::size_t output_pause_threshold = 32 * 1024;
// A request body the handler left unread is drained up to this many bytes so the
// connection can be kept; a longer one closes the connection instead.
inline constexpr std::size_t max_drained_body_bytes = 256 * 1024;

// Upstream connections.
// A worker's upstream connections in use at once, over all upstreams; requests beyond them
// wait for one to come free.
inline constexpr std::size_t upstream_connections_per_worker = 100;

// Upstream responses.
// An upstream head, and the trailer section of a chunked upstream body, may be this large.
inline constexpr std::size_t max_upstream_head_bytes = 64 * 1024;
// A chunk-size line of an upstream body, with its extensions.
inline constexpr std::size_t max_upstream_chunk_line_bytes = 4 * 1024;
// An upstream body that sends nothing for this long has broken off.
inline constexpr auto upstream_body_idle_timeout = 60s;

// Request bodies are collected whole before they are forwarded; together, the bodies being
// collected on one worker (decoded bytes and decoder state) hold at most this much.
inline constexpr std::size_t request_bodies_per_worker_bytes = 64 * 1024 * 1024;
// HTTP/1.x request bodies. A chunk-size line with its extensions must end within this many
// bytes; the trailer section is held to the head limits.
inline constexpr std::size_t max_chunk_line_bytes = 4 * 1024;
// A request body must go on arriving (no byte for this long ends it) and be whole within
// the overall time; either ends the request with 408. The idle time-out shares the
// request time-out's deadline queue, so the two must stay equal.
inline constexpr auto client_body_idle_timeout = 5s;
static_assert(client_body_idle_timeout == client_request_timeout);
inline constexpr auto client_body_timeout = 30s;
// A client that takes no byte of a streamed response for this long is closed, and the
// upstream body it held is let go.
inline constexpr auto client_write_stall_timeout = 60s;

}  // namespace stavora::limits
