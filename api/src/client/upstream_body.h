// The body of an upstream response as a pull stream. It owns the upstream connection and
// its slot until the message has been read whole, and gives both back the moment it has:
// what is still to be handed out (a small body that came with the head, or the last piece)
// stays in the stream, so a consumer that is slow or stalled holds no upstream slot. A body
// that breaks off (closed, malformed or endless framing, 60 s without a byte), is abandoned
// or is dropped unfinished closes its connection, which is never reused.
//
// Threads: used only on its worker's thread. A consumer that abandons the stream while a
// next() is pending must let that next() return before destroying the stream.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "client/connection_pool.h"
#include "client/response_parser.h"
#include "client/send_failure.h"
#include "common/task.h"
#include "http/body_stream.h"
#include "http/deadline_timers.h"

namespace stavora::client {

class UpstreamBody final : public http::BodyStream, private http::DeadlineEntry {
 public:
  // A head, and a small body with it, usually arrive in one read of this size.
  static constexpr std::size_t head_read_size = 2 * 1024;

  UpstreamBody(ConnectionPool& pool, Slot slot, std::unique_ptr<UpstreamConnection> connection,
               bool bodiless);

  // Reads the response head, passing over up to `max_upstream_interim_responses` interim
  // (1xx) responses; `cancel` aborts a read, and the read ends with a time-out once
  // `deadline` has passed, also while heads keep arriving. A body that is already in hand
  // whole is then taken out of the connection, which goes back to the pool at once.
  common::Task<std::expected<void, ParseError>> read_head(
      boost::asio::cancellation_slot cancel, http::Clock::time_point deadline);
  unsigned status() const noexcept { return parser_->status(); }
  http::HeaderList take_headers() { return std::move(parser_->headers()); }

  common::Task<http::BodyChunk> next() override;
  // The upstream's content-length, once the head has been read; none when the body is
  // chunked or ends with the connection.
  std::optional<std::uint64_t> announced_length() const noexcept override;
  // True when the next piece, or the end, is already in hand.
  bool piece_ready() const noexcept override;
  http::BodyChunk next_ready() override;
  // Closes the upstream connection (a pending read ends at once) and frees the slot; the
  // connection is never reused.
  void abandon() noexcept override;

  // Whether the stream still holds its upstream connection.
  bool holds_connection() const noexcept { return connection_ != nullptr; }
  // Whether the head read failed because the connection was closed before any byte of an
  // answer arrived.
  bool closed_before_answer() const noexcept { return closed_before_answer_; }
  // After such a failure: moves the slot into `holder`, for one more try on another
  // connection. The stream is of no further use.
  void pass_slot_to(std::optional<Slot>& holder) noexcept;

 private:
  enum class State { reading, complete, broken };

  // A body read waited too long for a byte.
  void deadline_passed() override;

  // Reads at most `room` bytes more into the connection's buffer; the reader passes what
  // the read yields to `read_done`, which returns the bytes read. (No coroutine of its own:
  // the reader awaits the socket's read itself.)
  common::Task<std::tuple<boost::system::error_code, std::size_t>> read_some(
      std::size_t room, boost::asio::cancellation_slot cancel = {});
  std::size_t read_done(const std::tuple<boost::system::error_code, std::size_t>& result,
                        boost::system::error_code& ec);
  void take_body_in_hand();
  // The message has been read whole: the connection goes back to the pool now, and
  // `last_piece` stays readable from the stream's own storage.
  std::span<const char> finish_keeping(std::string_view last_piece);
  void finish_cleanly();
  // Ends the body as broken: closes the connection and frees the slot.
  void break_off() noexcept;
  // Whether the bytes the parser waits on, without consuming any, are within bounds.
  bool stall_within_bounds() const noexcept;

  ConnectionPool& pool_;
  std::optional<Slot> slot_;  // held while the connection is in use
  std::unique_ptr<UpstreamConnection> connection_;
  bool bodiless_;
  std::optional<ResponseParser> parser_;
  State state_ = State::reading;
  bool read_pending_ = false;
  bool answer_begun_ = false;
  bool closed_before_answer_ = false;
  // The room of the next body read: it grows while the upstream keeps pieces full.
  std::size_t body_read_size_;
  // Body bytes taken out of the connection and not yet handed out.
  std::array<char, head_read_size> held_;
  std::size_t held_size_ = 0;
  // The connection's read buffer, kept when it holds a last piece too large for `held_`.
  boost::beast::flat_buffer kept_input_;
};

}  // namespace stavora::client
