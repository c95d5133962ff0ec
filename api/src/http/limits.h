// Every limit and time-out of the server and the forwarding path, in one place, each with
// the reason for its value. Buffer and read sizes that only tune speed stay beside their code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace stavora::limits {

using namespace std::chrono_literals;

// The long time-outs (30 s and more), as this build applies them: a test build may divide
// them by STAVORA_TEST_TIME_SCALE, a compile definition that only the build option of that
// name sets, and only in a sanitizer build, so that its suite waits less. Every other
// build keeps them as stated.
#ifdef STAVORA_TEST_TIME_SCALE
inline constexpr int long_timeout_divisor = STAVORA_TEST_TIME_SCALE;
#else
inline constexpr int long_timeout_divisor = 1;
#endif
constexpr std::chrono::milliseconds long_timeout(std::chrono::milliseconds stated) {
  return stated / long_timeout_divisor;
}

// Server instances: accepting and stopping.
// Connections one worker holds open at once; while every worker holds this many, new ones
// wait in the backlog, so admission stays bounded.
inline constexpr std::size_t max_connections_per_worker = 25'600;
// Connections the kernel queues for the accept thread.
inline constexpr int listen_backlog = 128;
// Connections taken from the backlog in one go before the accept thread's loop runs its
// other work (signals, timers), so a flood of connects cannot hold that work back.
inline constexpr int accept_batch = 64;
// When every worker is full, how soon the accept thread looks for room again.
inline constexpr auto full_workers_recheck = 10ms;
// A listener failing for want of descriptors or memory is left alone this long, rather
// than retried in a busy loop.
inline constexpr auto accept_pause_after_listener_error = 500ms;
// SIGTERM: open connections may finish within this time, checked at this interval.
inline constexpr auto graceful_stop_timeout = long_timeout(30s);
inline constexpr auto graceful_stop_poll_interval = 1s;
// A stopping instance waits this long after its accept thread has ended before it reports
// itself stopped.
inline constexpr auto stopped_grace_delay = 300ms;

// Client connections, both front ends.
// The first request head must be whole within this time from the accept; a connection that
// has answered a request and receives no new one is closed after the keep-alive time.
inline constexpr auto client_request_timeout = 5s;
inline constexpr auto keep_alive = 5s;
// PROXY protocol (behind a TCP balancer, when enabled): the header must be whole within the
// first request head's time-out from the accept, and no longer than this. Version 1 is at
// most 107 bytes; version 2 carries 12 or 36 bytes of addresses plus optional extensions,
// which balancers use for endpoint ids and TLS details; 1 KiB leaves room for those while
// keeping what a connection that is still to prove itself can make a worker hold small.
inline constexpr auto proxy_header_timeout = client_request_timeout;
inline constexpr std::size_t proxy_header_max_bytes = 1024;
// Closing a connection (flushing what is queued, HTTP/2 GOAWAY, TLS close_notify) must be
// done within this time; otherwise the connection is dropped.
inline constexpr auto client_disconnect_timeout = 1s;
// Plain HTTP/1.x connections of clients that came back for a further request keep their
// request memory (about 2 KiB) while idle, so that the next request is read without first
// waiting for readability: at most this many per worker, requests in process included.
// Beyond it, and for every other idle connection, only the socket is held.
inline constexpr std::size_t max_request_scratch_lent_per_worker = 1024;
// The slowest a client may take its responses: in every window of time in which response
// data waits for it, it must take at least rate x window bytes (30 KiB in 30 s), or the
// response has stalled: HTTP/1.x closes the connection, HTTP/2 resets the stream (or closes
// the connection when the connection's own writing stalls), which lets go of the upstream
// connection it held. Progress is a rate, not a byte: a 1-byte WINDOW_UPDATE or a 4 KiB read
// every 20 s is a stall, so a slot-holding client must spend at least this rate per slot.
// 1 KiB/s still carries a usual API answer within seconds to the slowest real client.
inline constexpr std::size_t client_min_read_bytes_per_second = 1024;
inline constexpr auto client_read_rate_window = 30s;
// A TLS connection's handshake must be done within this time from its accept, including
// the time it waits for one of its worker's handshake slots.
inline constexpr auto tls_handshake_timeout = 3s;
// TLS handshakes one worker runs at once; further connections wait in arrival order, so a
// burst of connects holds at most this many handshake states per worker.
inline constexpr std::size_t max_handshakes_per_worker = 256;

// TLS sessions.
// The session cache is made for this many entries; it drops the oldest as an insertion
// brings it to this size, so it never holds more than 255 sessions.
inline constexpr std::size_t tls_session_cache_size = 256;
// Tickets sent after a full TLS 1.3 handshake, so a client can resume that many connections;
// each is an identifier into the session cache and is consumed by its first use.
inline constexpr std::size_t tls13_tickets = 4;
// Lifetime of cached sessions, and the lifetime announced with each TLS 1.3 ticket.
inline constexpr auto tls_session_lifetime = 24h;

// Request heads. Beyond either the request is answered 431.
inline constexpr std::size_t max_header_fields = 96;
// An HTTP/1.x request head in bytes; an HTTP/2 header list as RFC 9113 measures it (each
// field counted as name + value + 32 bytes) is held to the same size.
inline constexpr std::size_t max_head_bytes = 128 * 1024;

// Request bodies.
// The largest request body forwarded, counted after content decoding.
inline constexpr std::size_t max_request_body_bytes = 262'144;
// Request bodies are collected whole before they are forwarded; together, the bodies being
// collected on one worker (decoded bytes and decoder state, as allocated) hold at most this
// much. A request without a body never touches it: a body takes its share with its first
// byte.
inline constexpr std::size_t request_bodies_per_worker_bytes = 64 * 1024 * 1024;
// One connection's bodies together (an HTTP/2 connection's streams) hold at most this share
// of the worker's budget, room for 16 bodies of the largest size at once; beyond it only
// that connection's requests are refused (503), so filling the budget takes at least 16
// connections that each send and hold 4 MiB of body bytes (bodies must be whole in 30 s).
inline constexpr std::size_t request_body_bytes_per_connection = request_bodies_per_worker_bytes / 16;
// What a body counts against the budget besides its decoded bytes and decoder: its
// bookkeeping, so that every body in progress counts, however small.
inline constexpr std::size_t min_request_body_share_bytes = 1024;
// One Brotli allocation while a body is decoded: room for the decoding tables (about 1.1 MB)
// and for every ring buffer a body within the body limit needs.
inline constexpr std::size_t max_brotli_allocation_bytes = 2 * 1024 * 1024;
// The Zstandard window a body's frame may ask for, 2^23 bytes (8 MiB): the most an HTTP
// content coding may use. The window costs nothing extra: a body is decoded straight into
// its own buffer (the largest body's size), which serves as the window.
inline constexpr int max_zstd_window_log = 23;
// HTTP/1.x: a chunk-size line with its extensions must end within this many bytes; the
// trailer section is held to the head limits.
inline constexpr std::size_t max_chunk_line_bytes = 4 * 1024;
// A request body must go on arriving (no byte for this long ends it) and be whole within
// the overall time; either ends the request (HTTP/1.x: 408; HTTP/2: the stream is reset).
inline constexpr auto client_body_idle_timeout = 5s;
inline constexpr auto client_body_timeout = long_timeout(30s);
// A request body the handler left unread is drained up to this many bytes so the HTTP/1.x
// connection can be kept; a longer one closes the connection instead.
inline constexpr std::size_t max_drained_body_bytes = 256 * 1024;

// HTTP/1.x response writing: pulling a streamed body pauses once this much waits unsent, so
// a slow reader holds a bounded amount of the body.
inline constexpr std::size_t output_pause_threshold = 32 * 1024;

// HTTP/1.x: while a response waits for its upstream body, the connection goes on reading,
// to tell a client that has left (end of stream, reset, TLS close_notify) from one that has
// only sent more. What it sends meanwhile (pipelined requests) is kept for later, up to a
// head's size; past that it is read and dropped, and the connection closes after the
// response (a client must send again what was pipelined on a connection that closed).
inline constexpr std::size_t client_watch_input_bytes = max_head_bytes;

// HTTP/2 sessions (the protocol's settings stay at their initial values, since the first
// SETTINGS frame carries no parameters).
// The client preface and its first SETTINGS frame must arrive within this time.
inline constexpr auto http2_preface_timeout = 5s;
// A PING goes out this long after the settings exchange and after each answer; a PING not
// answered within the same time closes the connection, unless the client has meanwhile sent
// a frame or taken data (acknowledged by its TCP) at no less than
// client_min_read_bytes_per_second: then the answer is only late, queued behind the data
// sent before the PING (in our output and both ends' socket buffers, megabytes) for a
// client that reads slower than we write, and the PING gets another interval.
inline constexpr auto http2_ping_interval = 5s;
// Handlers of one connection running at once, counting those whose stream the client has
// already reset (their upstream work goes on until it ends). Further streams are refused
// with REFUSED_STREAM, which clients may retry. 100 is the least number of concurrent
// streams RFC 9113 advises a server to allow.
inline constexpr std::size_t http2_max_streams_in_process = 100;
// Decoded header bytes (counted as RFC 9113 counts a header list) that one connection's open
// streams hold together. HPACK lets a client repeat a table entry at a byte each, so without
// this bound 100 streams just under the head limit would make 10 KB of input hold 13 MB.
// Room for 8 heads of the largest size, or a thousand usual ones; a stream that would pass
// it is refused with REFUSED_STREAM and its head dropped as it is decoded.
inline constexpr std::size_t http2_max_header_bytes_per_connection = 8 * max_head_bytes;
// A connection with no open stream for this long gets GOAWAY (NO_ERROR) and is closed, as an
// idle HTTP/1.x connection is after its keep-alive time. Longer than that, since a client
// must pay a TLS handshake to come back and multiplexing clients keep one connection for
// bursts of calls; short enough that idle TLS connections (~100 KiB each) do not pile up.
inline constexpr auto http2_idle_timeout = 30s;
// RST_STREAM frames a client may send in a burst, and how many it regains per second, before
// the engine ends the connection (GOAWAY: INTERNAL_ERROR from nghttp2, ENHANCE_YOUR_CALM from
// our own): opening and at once resetting streams is cheap for a client and costs the server
// a handler each ("rapid reset").
inline constexpr std::uint64_t http2_reset_burst = 1000;
inline constexpr std::uint64_t http2_resets_per_second = 33;
// CONTINUATION frames after one HEADERS frame: 8 of 16 KiB carry more than the largest
// header list accepted, and a header block cannot be interrupted, so an endless one would
// hold the connection.
inline constexpr std::size_t http2_max_continuations = 8;
// The HPACK dynamic table a client may fill with the fields it indexes, as
// SETTINGS_HEADER_TABLE_SIZE announces it (its initial value): each entry counted as its
// name and value plus 32 bytes. A table size update past it is a compression error. The
// decoder keeps the table's texts in twice this room so that entries stay contiguous.
inline constexpr std::size_t hpack_table_size = 4096;
// The HPACK dynamic table the response encoder keeps on one connection, counted the same
// way, and never more than the client's SETTINGS_HEADER_TABLE_SIZE: room for the fields
// that come back in response after response (content-type, server, vary, cache-control,
// the date of the current second) many times over, at about twice this in memory per
// connection.
inline constexpr std::size_t hpack_encoder_table_size = 4096;
// SETTINGS and PING acknowledgements waiting to be sent: a client that floods with them
// while not reading our answers is closed rather than buffered for.
inline constexpr std::size_t http2_max_outbound_acks = 1000;
// Output the writer takes from the HTTP/2 engine for one batch of writes; the rest of a response body
// stays with its stream until the client has taken this.
inline constexpr std::size_t http2_max_buffered_output = 64 * 1024;
// Closed streams the HTTP/2 engine remembers: those it reset, whose late frames are still
// ignored, and runs of stream numbers the client skipped, still told apart from closed
// streams. Past these it judges such frames the stricter way.
inline constexpr std::size_t http2_max_remembered_resets = 256;
inline constexpr std::size_t http2_max_remembered_gaps = 64;
// A request's field block (HEADERS and its CONTINUATION frames) as the client sends it,
// HPACK-coded: as many frames as http2_max_continuations allows at the frame size this
// server keeps (16 KiB). The engine gathers a block split over frames before decoding it;
// this is the most it holds.
inline constexpr std::size_t http2_max_field_block_bytes = (http2_max_continuations + 1) * 16384;
// Frames in a row that move nothing forward: PING, SETTINGS, PRIORITY, WINDOW_UPDATE but for
// a window response data waits on, empty DATA without END_STREAM, RST_STREAM on closed
// streams, frames of unknown types. Each is
// cheap, but a client can send them endlessly while no request, no request data and no
// response goes through, and make the server spend CPU (and answers) on nothing. A request
// opened, request data taken or a response frame sent starts the count again. Usual clients
// send a handful between requests (a WINDOW_UPDATE per few DATA frames they read, a PING
// now and then, PRIORITY per stream); past this the connection ends with GOAWAY
// ENHANCE_YOUR_CALM.
inline constexpr std::size_t http2_max_frames_without_progress = 1000;
// A response head's HPACK block at most, as its fields could encode at worst: larger ones
// are not sent (the stream is reset, as the session does with any head it cannot send).
// 64 KiB, the bound of the libnghttp2 engine before it: clients take header lists of 64 KiB
// and more, and an upstream head is held to max_upstream_head_bytes anyway.
inline constexpr std::size_t http2_max_response_field_block = 64 * 1024;

// Upstream connections.
// A worker's upstream connections in use at once, over all upstreams; requests beyond them
// wait for one to come free.
inline constexpr std::size_t upstream_connections_per_worker = 100;
// Handlers of one HTTP/2 connection that run the application at once: each may hold one of
// the worker's upstream connections, and one client gets at most a quarter of them. Its
// further streams wait their turn in arrival order (counted in http2_max_streams_in_process).
inline constexpr std::size_t http2_max_handlers_per_connection = upstream_connections_per_worker / 4;
// An idle upstream connection is reused only within this time of its last use, and never
// once it is this old, so a connection the upstream may have given up on is not reused.
inline constexpr auto upstream_connection_max_idle = 15s;
inline constexpr auto upstream_connection_max_lifetime = 75s;
// A connection back in the pool for less than this is reused for a request that may be
// sent again without looking first whether the upstream has closed it: upstreams close idle
// connections after seconds, not sooner, and should this one be closed after all, the
// request goes once more on a fresh connection. Any other reuse looks first.
inline constexpr auto upstream_reuse_unchecked_idle = 1s;

// Upstream requests and responses.
// Connecting, sending and reading the response head, redirects included, must be done
// within this time.
inline constexpr auto upstream_request_timeout = 5s;
// The URL a request is forwarded to, base URL and escaped path together; a longer one is
// answered 414 without contacting the upstream. Upstream servers refuse request lines far
// shorter than a request head may be (8-64 KiB are usual), and a path's escapes may grow
// by three on the way (an escaped byte that is no UTF-8 becomes the escaped U+FFFD).
inline constexpr std::size_t max_upstream_target_bytes = 64 * 1024;
// Redirects followed for one request; a loop of redirects ends here.
inline constexpr int max_upstream_redirects = 10;
// An upstream head, and the trailer section of a chunked upstream body, may be this large.
inline constexpr std::size_t max_upstream_head_bytes = 64 * 1024;
// Interim (1xx) answers passed over before one final response: a server sends at most one
// 100 Continue and a few 102 Processing or 103 Early Hints within the head time-out; an
// endless run of them, each cheap to send, would keep the head read busy instead.
inline constexpr int max_upstream_interim_responses = 8;
// A chunk-size line of an upstream body, with its extensions.
inline constexpr std::size_t max_upstream_chunk_line_bytes = 4 * 1024;
// An upstream body that sends nothing for this long has broken off.
inline constexpr auto upstream_body_idle_timeout = long_timeout(60s);

// Access log (when one is configured).
// Formatted records wait in a buffer of this size per worker until the writer thread takes
// them; a record that finds no room is dropped and counted, so a slow disk never holds a
// worker up. The writer comes when a buffer passes half full, and at this interval anyway.
inline constexpr std::size_t access_log_buffer_bytes = 256 * 1024;
inline constexpr auto access_log_flush_interval = 100ms;
// Of a request's method, path and upstream URL, the access log keeps this many bytes each,
// so that even the largest request makes a record (at most 6 bytes for each byte kept) that
// fits a buffer.
inline constexpr std::size_t access_log_max_field_bytes = 8 * 1024;

// The metrics listener. A connection sends one head of at most this size within the time-out;
// at most this many are served at once. One more displaces the oldest without a complete head,
// or is closed at once when all have sent theirs (so silent ones cannot keep a scrape out).
inline constexpr std::size_t metrics_request_head_bytes = 8 * 1024;
inline constexpr auto metrics_connection_timeout = 5s;
inline constexpr std::size_t metrics_connections = 16;

}  // namespace stavora::limits
