// One HTTP/2 connection, server side, over a protocol engine (server_codec) driven by our
// own I/O: it reads the connection preface and frames, turns each request stream into a request head and a body
// the application pulls, runs the application once per stream, and writes each response as
// HEADERS and DATA under flow control. It keeps the connection alive with PINGs and closes
// it when the client stalls, and bounds what one client can make it hold or do. While the
// worker drains, it sends GOAWAY, finishes the streams it has begun and then closes. Each
// stream's own state and bodies are in http2_stream.
//
// Threads: a session lives on the worker thread that adopted its connection, and so do the
// coroutines it runs (one reader, one writer, one timer, one per request stream).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/wake_event.h"
#include "http/connection_registry.h"
#include "http/deadline_timers.h"
#include "http/request_body.h"
#include "http/request_handler.h"
#include "http/request_observer.h"
#include "http/request_head.h"
#include "http/response.h"
#include "http/transfer_rate.h"
#include "http2/frame.h"
#include "http2/http2_stream.h"
#include "http2/response_plan.h"
#include "http2/server_codec.h"
#include "http2/transport.h"

namespace stavora::http2 {

class Http2Session final : public http::ManagedConnection,
                           public std::enable_shared_from_this<Http2Session>,
                           private StreamConnection,
                           private CodecEvents {
 public:
  // `started_at`: when the connection became HTTP/2 (the end of the TLS handshake); the
  // preface time-out runs from here.
  // `deadlines`: the worker's, which outlive its connections.
  // `info`: the client's address and the TLS version, for the records of its requests.
  Http2Session(http::ConnectionTicket ticket, http::RequestHandler& handler,
               http::DeadlineTimers& deadlines, std::unique_ptr<Transport> transport,
               Clock::time_point started_at, const http::ConnectionInfo& info = {});
  ~Http2Session();

  // Serves the connection on its executor until it closes.
  static void start(std::shared_ptr<Http2Session> session);

  void close_now() override;
  void begin_drain() override;

 private:
  // Bytes read from the socket at a time.
  static constexpr std::size_t read_chunk_size = 16 * 1024;

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> watch_time();
  // Sleeps until `at` or a wake-up of `time_wake_`, whichever comes first.
  common::WakeEvent::Woken wait_until(Clock::time_point at);
  // Writes the whole of `output_`, counting progress as it goes; false when writing failed.
  boost::asio::awaitable<bool> write_output();
  // Whether the client has shown it is there since the outstanding PING went out: it sent
  // a frame, or took our output at no less than the minimum read rate.
  bool alive_since_ping() noexcept;
  void note_ping_sent() noexcept;
  std::uint64_t bytes_taken() noexcept;
  // Resets the streams past a deadline and closes a connection whose writing has stalled;
  // returns the next time to look again.
  Clock::time_point enforce_deadlines(Clock::time_point now);
  boost::asio::awaitable<void> close_gracefully();
  // Runs the application for `stream` and sends its answer; the coroutine holds the session.
  static boost::asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self,
                                                   std::shared_ptr<Stream> stream);
  boost::asio::awaitable<void> pump_body(Stream& stream, http::BodyStream& body);

  // CodecEvents.
  void on_frame_received() override { ++frames_received_; }
  void on_begin_request(std::int32_t stream_id) override;
  void on_header(std::int32_t stream_id, std::string_view name, std::string_view value) override;
  void on_request_head(std::int32_t stream_id, bool end_stream) override;
  void on_data(std::int32_t stream_id, std::string_view data) override;
  void on_end_of_body(std::int32_t stream_id) override;
  void on_stream_close(std::int32_t stream_id) override;
  void on_response_sent(std::int32_t stream_id) override;
  void on_settings() override;
  void on_ping_ack(std::span<const std::uint8_t, 8> payload) override;
  void on_reset_sent(std::int32_t) override {}
  void on_head_not_sent(std::int32_t stream_id) override;

  // The observer hears of a stream once, when it ends after its answer was made.
  void report_stream(Stream& stream);

  Stream* find(std::int32_t stream_id) noexcept;
  // Lets go of the stream's decoded head and of its part of the connection's header bytes.
  void drop_head(Stream& stream) noexcept;
  BodyKind submit_response(Stream& stream, http::Response& response);
  // StreamConnection.
  void consume(Stream& stream, std::size_t bytes) override;
  http::ConnectionShares& connection_shares() noexcept override { return shares_; }
  bool connection_closed() const noexcept override { return closed_; }
  void discard_body(Stream& stream);
  // Ends the stream with RST_STREAM `error_code`: its request body reads as broken and its
  // response body is abandoned.
  void reset_stream(Stream& stream, ErrorCode error_code);
  // Hands input to the engine; false when the connection must end.
  bool receive(std::span<const std::uint8_t> input);
  // Starts the handler of `stream`, or queues it when the connection has its share running.
  void admit(std::shared_ptr<Stream> stream);
  void run_handler(std::shared_ptr<Stream> stream);
  void run_waiting_handlers();
  // Stops reading, sends GOAWAY with `goaway` when given, flushes what is queued and ends
  // TLS, all within the disconnect time-out.
  void begin_close(std::optional<std::uint32_t> goaway);
  void begin_close(ErrorCode goaway) { begin_close(static_cast<std::uint32_t>(goaway)); }
  void wake_writer() { write_wake_.notify(); }
  // The GOAWAY that names the last stream this connection serves; no later one is begun.
  void send_final_goaway();

  http::RequestHandler& handler_;
  http::RequestObserver* observer_;  // null when nobody watches the worker
  http::ConnectionInfo info_;  // for the observer
  // The client closed the connection or it failed under us: streams not answered whole by
  // then were left by their client.
  bool client_left_ = false;
  std::unique_ptr<Transport> transport_;
  Clock::time_point started_at_;
  std::unique_ptr<ServerCodec> codec_;  // null when it could not be made
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // The stream find() gave last, if still open: the fields of a request head arrive one
  // by one for the same stream.
  Stream* last_found_ = nullptr;
  std::size_t streams_in_process_ = 0;  // running or waiting handlers
  http::ConnectionShares shares_;  // of the worker's pools, over all streams
  std::size_t header_bytes_held_ = 0;  // decoded header bytes of the open streams
  Clock::time_point idle_since_{};     // since when no stream has been open
  std::size_t handlers_running_ = 0;
  std::deque<std::shared_ptr<Stream>> waiting_streams_;

  std::array<char, read_chunk_size> input_{};
  std::string output_;
  bool writing_ = false;
  bool reading_ = false;      // the read loop runs
  bool writer_done_ = false;  // the write loop has ended
  bool settings_received_ = false;
  bool ping_outstanding_ = false;
  Clock::time_point next_ping_{};
  http::TransferRate write_rate_;  // how the client takes the connection's output
  // Liveness: frames received in all, and that count and the bytes the client had taken as
  // they stood when the outstanding PING went out.
  std::uint64_t frames_received_ = 0;
  std::uint64_t frames_at_ping_ = 0;
  std::uint64_t bytes_taken_at_ping_ = 0;
  // Draining: the shutdown notice has gone out; the final GOAWAY follows when the PING sent
  // after it comes back, or at this time at the latest.
  bool draining_ = false;
  bool final_goaway_sent_ = false;
  Clock::time_point final_goaway_due_ = Clock::time_point::max();
  bool closing_ = false;  // no more reading; flushing what is left, then closing
  bool closed_ = false;   // the socket is closed; everything stops

  common::WakeEvent write_wake_;
  common::WakeEvent time_wake_;
  common::WakeEvent close_wake_;
  http::DeadlineTimers& deadlines_;
  // When the time watch looks at its clocks next: it wakes `time_wake_`.
  http::DeadlineAction time_deadline_;
  // The end of the disconnect time-out, once closing has begun.
  http::DeadlineAction close_deadline_;
};

}  // namespace stavora::http2
