// One HTTP/1.x connection, server side: reads request heads and bodies under their limits
// and time-outs, hands each request to the worker's request handler, writes the responses in
// order and streams their bodies, and closes the connection when it idles, misbehaves,
// stops taking its response or the worker stops. While the worker drains, each response
// announces the close and the connection closes after it; an idle one closes at once. A client that leaves while a streamed
// body waits for its next piece lets go of that body at once. Works over a plain TCP
// socket or a TLS stream.
//
// Threads: a connection lives on the worker thread that adopted it, from start to close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "common/task.h"
#include "http/connection_registry.h"
#include "http/deadline_timers.h"
#include "http/exchange.h"
#include "http/request_body.h"
#include "http/request_handler.h"
#include "http/request_head.h"
#include "http/request_observer.h"
#include "http/response.h"
#include "http/transfer_rate.h"
#include "http1/request_parser.h"
#include "http1/request_scratch.h"
#include "http/connection_socket.h"

namespace stavora::http1 {

using Clock = std::chrono::steady_clock;

template <class Stream>
class Http1Connection final : public http::ManagedConnection,
                              public http::DeadlineEntry,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  // `scratch_pool`, `deadlines`: the worker's, which outlive its connections.
  // `info`: the client's address and the TLS version, for the records of its requests.
  Http1Connection(http::ConnectionTicket ticket, http::RequestHandler& handler,
                  ScratchPool& scratch_pool, http::DeadlineTimers& deadlines, Stream stream,
                  Clock::time_point accepted_at, const http::ConnectionInfo& info = {});

  ~Http1Connection();

  // Serves the connection on its executor until it closes.
  static void start(std::shared_ptr<Http1Connection> connection);

  void close_now() override;
  void begin_drain() override;
  // The pending read or write ends with an error; its owner sees `timed_out_`.
  void deadline_passed() override;

 private:
  class BodyReader;
  class ClientWatch;
  enum class HeadOutcome { complete, closed };
  // Where the wait for the next head starts: at the accept, with the connection idle
  // between requests, or with the head already begun (bytes buffered, or readable).
  enum class HeadStart { accepted, idle, begun };
  enum class ServeOutcome { closed, idle };

  // Plain connections go idle between requests without holding any per-request memory:
  // `serve` returns, and the connection waits for input with only its socket. (A TLS
  // stream may hold decrypted input the socket no longer shows, so it waits in `serve`.)
  static constexpr bool parks_when_idle = http::is_plain_stream<Stream>;
  // A client that has come back after an idle wait is likely to come back again: its
  // connection then keeps its request memory and reads the next request straight away,
  // which spares a readiness wait per request, while the worker's pool allows it.
  bool parks_now() const noexcept;

  // Serves from `start` until the connection closes or idles; an idle one is parked.
  static void spawn(std::shared_ptr<Http1Connection> self, HeadStart start);
  // Waits, holding no request memory, until the client sends the next request.
  static void park(std::shared_ptr<Http1Connection> self);
  common::Task<ServeOutcome> serve(HeadStart start);
  common::Task<HeadOutcome> read_head(RequestParser& parser, HeadStart start);
  void release_request_memory();
  // Writes the response; the outcome says whether it went out whole and whether the
  // connection stays open after it.
  struct WriteOutcome {
    bool written = false;
    bool keep_alive = false;
  };
  common::Task<WriteOutcome> write_response(http::Response response, bool keep_alive);
  common::Task<bool> pump_stream(http::BodyStream& body, bool chunked);
  // Writes part of a streamed response; a client that takes it below the minimum rate
  // (over this and earlier waits) ends it.
  template <class Buffers>
  common::Task<bool> write_body(const Buffers& buffers);
  // Writes what the client takes of `rest` at once, without waiting, and consumes it from
  // `rest`; write_body waits for what is left. (A TLS stream writes only through
  // write_body.) False when the write failed.
  template <class Buffers>
  bool write_at_once(boost::beast::buffers_suffix<Buffers>& rest);
  common::Task<bool> finish_request_body(RequestParser& parser);
  common::Task<void> answer_and_close(unsigned status);
  common::Task<void> close_gracefully(bool disconnect_started = false);
  // Reads more of the client's input into the input buffer; the reader passes what the read
  // yields to `read_done`, which returns the bytes read (none when it failed). No coroutine
  // of its own: the reader awaits the stream's read itself.
  common::Task<std::tuple<boost::system::error_code, std::size_t>> read_some();
  std::size_t read_done(const std::tuple<boost::system::error_code, std::size_t>& result);
  template <class Buffers>
  common::Task<bool> write_all(const Buffers& buffers);

  // Request time-out from now, or from `start`.
  void arm_request_deadline(std::optional<Clock::time_point> start = std::nullopt);
  // Keep-alive time-out from now: waiting for a next request, none of it received.
  void arm_keep_alive_deadline();
  void arm_disconnect_deadline();
  // The body idle time-out from now, but never past `overall`.
  void arm_body_deadline(Clock::time_point overall);
  void arm_write_deadline();
  void clear_deadline() { disarm(); }
  void close_socket();
  // Closes at once, discarding what the socket still holds unsent (a reset).
  void reset_socket();
  http::ConnectionSocket& socket();

  // While a streamed body's next piece is not in hand, the connection reads from the client
  // to tell whether it has left: `watch_client` starts it (once per response),
  // `stop_watching_client` ends it with the response. What the client sends meanwhile is kept
  // in the input buffer, in order, up to a bound; past it the input is dropped and the
  // connection closes after the response.
  void watch_client();
  void read_for_watch();
  void watched_read_done(std::uint32_t watch, boost::system::error_code ec, std::size_t n);
  void client_gone();
  void stop_watching_client();
  // Waits until the watch's last read has completed and its bytes are in the input buffer;
  // nothing else may read the stream before.
  common::Task<void> watch_ended();

  // The requests of a watched connection: what is known of the connection, and whether the
  // request in progress has a head. Held only when the worker has an observer.
  struct Observed {
    http::RequestObserver& observer;
    http::ConnectionInfo info;
    bool has_head = false;
  };
  static constexpr http::Protocol protocol =
      http::is_plain_stream<Stream> ? http::Protocol::http1 : http::Protocol::http1_tls;
  // A request is being served from here: one with a complete head, or bytes that never
  // made one (answered with an error).
  void begin_request(bool has_head);
  // Ends the request in progress, its answer sent whole or not, and reports it (or bytes that
  // never made one) to the observer. A request whose client left before taking the whole
  // response is reported as such, with the bytes it took.
  void end_request(bool complete);
  // Whether the client has gone (closed its side or reset the connection) before taking all
  // that was written; `bytes_sent` comes back as the part it took.
  bool client_left_early(std::uint64_t& bytes_sent) noexcept;
  // A write that failed other than by our own time-out or close: the client has gone.
  void note_write_failure(boost::system::error_code ec) noexcept {
    if (ec && !timed_out_ && !closed_) client_left_ = true;
  }
  void count_sent(std::size_t bytes) noexcept {
    if (observed_) exchange_.tally().bytes_sent += bytes;
  }

  http::RequestHandler& handler_;
  ScratchPool& scratch_pool_;
  http::DeadlineTimers& deadlines_;
  std::unique_ptr<Observed> observed_;
  http::Exchange exchange_;  // the request in progress
  Stream stream_;
  Clock::time_point accepted_at_;
  bool timed_out_ = false;
  http::TransferRate write_rate_;  // how the client takes streamed response data
  http::ConnectionShares shares_;
  bool closed_ = false;
  bool client_left_ = false;  // a write failed, or the client watch saw it go
  bool returned_after_idle_ = false;
  bool idle_ = false;  // waiting for the next request, none of it received
  enum class WatchState { off, reading, done };
  WatchState watch_state_ = WatchState::off;
  bool watch_read_pending_ = false;
  std::uint32_t watch_ = 0;  // tells a late wake-up from an earlier response's watch
  bool input_dropped_ = false;  // the watch dropped input past its bound: close after this
  // Held while a request is in process (always, on TLS connections).
  std::unique_ptr<RequestScratch> scratch_;
  boost::beast::flat_buffer& input() noexcept { return scratch_->input; }
  std::string& output() noexcept { return scratch_->output; }
  http::RequestHead& head() noexcept { return scratch_->head; }
};

}  // namespace stavora::http1
