// One HTTP/2 request stream as this server sees it: its state at the protocol level and
// that of its request body, each an enum whose transitions are checked against a table;
// the request body it buffers under flow control and the `StreamBody` the application
// pulls it through; the pieces of the response body it hands to the protocol engine. The connection (http2_session) owns the streams and drives them.
//
// Threads: a stream lives on its connection's worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/wake_event.h"
#include "http/body_stream.h"
#include "http/exchange.h"
#include "http/connection_shares.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/request_observer.h"
#include "http/transfer_rate.h"
#include "http2/response_plan.h"
#include "http2/server_codec.h"

namespace stavora::http2 {

using Clock = std::chrono::steady_clock;

// The stream's life at the protocol level.
enum class StreamState : std::uint8_t {
  open,                // HEADERS received: the client may send DATA
  half_closed_remote,  // END_STREAM received: the client sends nothing more
  reset,               // this server has sent RST_STREAM (or queued it)
  closed,              // the protocol engine has closed the stream
};

// The request body as the application sees it.
enum class BodyState : std::uint8_t {
  receiving,   // DATA may still come; it is kept for the application
  ended,       // END_STREAM received: the body is whole
  failed,      // the stream ended before END_STREAM: the body reads as broken
  discarding,  // no longer wanted: DATA is given back to flow control on arrival
};

std::string_view name_of(StreamState state) noexcept;
std::string_view name_of(BodyState state) noexcept;

// A transition the tables do not allow: a fault in this server. It ends the connection it
// happens on, never the worker.
class IllegalTransition final : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Stream;

// What a stream needs of its connection.
class StreamConnection {
 public:
  // Gives `bytes` of the stream's request body back to flow control: the application has
  // used them, and the client may send that much more.
  virtual void consume(Stream& stream, std::size_t bytes) = 0;
  virtual http::ConnectionShares& connection_shares() noexcept = 0;
  // The connection has closed: nothing more arrives for any stream.
  virtual bool connection_closed() const noexcept = 0;

 protected:
  ~StreamConnection() = default;
};

// One request stream, from its HEADERS frame until both the stream has closed and its
// coroutine has ended (each holds a reference).
class Stream final : public ResponseData {
 public:
  Stream(std::int32_t stream_id, const boost::asio::any_io_executor& executor);

  // Room for the fields of a usual request, so that the list does not grow field by field.
  static constexpr std::size_t expected_request_fields = 16;

  StreamState state() const noexcept { return state_; }
  BodyState body_state() const noexcept { return body_state_; }
  bool is_reset() const noexcept { return state_ == StreamState::reset; }
  bool is_closed() const noexcept { return state_ == StreamState::closed; }
  // This server has reset the stream, whether or not it has closed since.
  bool reset_by_server() const noexcept { return reset_error_.has_value(); }

  // Events, each moving the states through checked transitions; an illegal one throws
  // IllegalTransition before anything has changed.
  //
  // END_STREAM has arrived, with the request's HEADERS or after its body. On a stream this
  // server has reset, it crossed our RST_STREAM and changes nothing.
  void end_stream_received();
  // This server resets the stream with `error_code`: a body still arriving reads as broken.
  void reset_sent(std::uint32_t error_code);
  // The protocol engine has closed the stream: a body still arriving reads as broken.
  void close();
  // The request body is no longer wanted: what waits is freed, what comes is not kept.
  // The bytes still `unconsumed` are the connection's to give back to flow control.
  void discard_body();

  // Keeps a DATA payload for the application; false when the body is being discarded and
  // the bytes are to go straight back to flow control.
  bool keep_data(std::string_view data);

  // The data source of the response body: copies into `buffer` as much of the current
  // piece as fits; deferred while the next piece is awaited, at the end after the last.
  Pulled pull(std::span<std::uint8_t> buffer) override;

  std::int32_t id;
  http::RequestHead head;
  std::size_t header_list_bytes = 0;
  std::size_t header_bytes_held = 0;  // of the connection's share of decoded header bytes
  bool head_too_large = false;
  bool over_header_share = false;  // to be refused: the connection holds too many heads
  bool path_malformed = false;     // :path holds more than visible ASCII
  std::optional<std::uint64_t> content_length;

  // Request body. DATA waits in `incoming` until the application reads it; what the last
  // read handed out stays in `handed_out` until the next read. Flow control gets the bytes
  // back only when the application has used them, so the client can never have more than
  // the stream window (65,535 bytes) waiting here.
  std::string incoming;
  std::string handed_out;
  std::size_t unconsumed = 0;  // received, not yet returned to flow control

  // Response head: the engine may read its fields from here when it sends the HEADERS frame,
  // which it does while the stream is open, and so while this object lives.
  ResponsePlan response_plan;
  // Response body: the piece being sent (a body of known size, or the chunk the body stream
  // gave last, valid until it is asked for the next one).
  std::string fixed_body;
  std::span<const char> piece;
  std::size_t piece_offset = 0;
  bool piece_wanted = false;    // the data source has sent the whole piece
  bool response_ended = false;  // nothing follows the piece

  // How the client takes the response data in hand: a stream whose client opens its window
  // a byte at a time stalls like one that opens none.
  http::TransferRate data_rate;

  // The request's life, the same in both front ends: its phase, its whole-body deadline from
  // the HEADERS, its record, and the response body being pulled, abandoned when the stream
  // or the connection ends.
  http::Exchange exchange;
  // This connection's part of it: the handler turn, and what the record takes from HEADERS.
  bool waiting = false;   // in the queue for a handler turn
  bool handling = false;  // a handler runs for it
  std::string authority;  // `:authority`, kept for the observer
  // The body's idle deadline counts from the last DATA or read, whichever came later.
  Clock::time_point body_active{};

  // Wakes whoever waits on this stream: the body reader, or the pump of the response body.
  common::WakeEvent wake;

 private:
  void enter(StreamState next);
  void enter(BodyState next);
  // The body reads as broken unless it had ended or was no longer wanted.
  void fail_body_if_receiving();

  StreamState state_ = StreamState::open;
  BodyState body_state_ = BodyState::receiving;
  std::optional<std::uint32_t> reset_error_;  // of the RST_STREAM this server sent
};

// The request body as the application pulls it.
class StreamBody final : public http::RequestBody {
 public:
  StreamBody(StreamConnection& connection, Stream& stream)
      : connection_(connection), stream_(stream) {}

  std::optional<std::uint64_t> announced_length() const noexcept override {
    return stream_.content_length;
  }
  http::ConnectionShares& connection_shares() noexcept override {
    return connection_.connection_shares();
  }
  boost::asio::awaitable<http::BodyChunk> read() override;

 private:
  StreamConnection& connection_;
  Stream& stream_;
};

}  // namespace stavora::http2
