#include "client/upstream_body.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/http/error.hpp>

#include "common/task.h"
#include "http/limits.h"

namespace stavora::client {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {
// Bodies are read in larger pieces than heads: first this size, which a body of moderate
// length does not outgrow, ...
constexpr std::size_t first_body_read_size = 64 * 1024;
// ... then, once a read has filled its piece (the upstream has more in flight), pieces of
// this size, which cut the system calls and wake-ups of a long body to a quarter.
constexpr std::size_t long_body_read_size = 256 * 1024;

std::string_view readable(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}
}  // namespace

UpstreamBody::UpstreamBody(ConnectionPool& pool, Slot slot,
                           std::unique_ptr<UpstreamConnection> connection, bool bodiless)
    : pool_(pool),
      slot_(std::move(slot)),
      connection_(std::move(connection)),
      bodiless_(bodiless),
      body_read_size_(first_body_read_size) {}

common::Task<std::tuple<boost::system::error_code, std::size_t>> UpstreamBody::read_some(
    std::size_t room, asio::cancellation_slot cancel) {
  read_pending_ = true;
  return connection_->socket.async_read_some(connection_->input.prepare(room),
                                             asio::bind_cancellation_slot(cancel, common::as_result));
}

std::size_t UpstreamBody::read_done(
    const std::tuple<boost::system::error_code, std::size_t>& result,
    boost::system::error_code& ec) {
  read_pending_ = false;
  const auto [error, n] = result;
  ec = error;
  if (!ec) connection_->input.commit(n);
  if (n > 0) answer_begun_ = true;
  return n;
}

common::Task<std::expected<void, ParseError>> UpstreamBody::read_head(
    asio::cancellation_slot cancel, http::Clock::time_point deadline) {
  parser_.emplace(bodiless_);
  auto& input = connection_->input;
  int interim_responses = 0;
  for (;;) {
    // The cancellation of a pending read is not enough: input that is always ready leaves
    // no read pending when the time-out fires.
    if (http::Clock::now() >= deadline) {
      co_return std::unexpected(ParseError{ParseError::Kind::timeout, {}});
    }
    if (input.size() > 0) {
      std::string_view piece;
      boost::beast::error_code ec;
      const std::size_t used = parser_->feed(readable(input), piece, ec);
      input.consume(used);
      if (ec && ec != beast_http::error::need_more) {
        co_return std::unexpected(ResponseParser::head_error(ec));
      }
      if (parser_->is_header_done()) {
        if (parser_->status() < 200) {
          if (++interim_responses > limits::max_upstream_interim_responses) {
            co_return std::unexpected(ParseError{ParseError::Kind::too_large, {}});
          }
          parser_.emplace(bodiless_);  // an interim answer: the real one follows
          continue;
        }
        take_body_in_hand();
        co_return std::expected<void, ParseError>{};
      }
    }
    // The parser refuses a head beyond its limit, so this buffer stays bounded.
    boost::system::error_code ec;
    read_done(co_await read_some(head_read_size, cancel), ec);
    closed_before_answer_ = !answer_begun_ && (ec == asio::error::eof ||
                                               ec == asio::error::connection_reset);
    if (ec == asio::error::eof) co_return std::unexpected(ParseError{ParseError::Kind::incomplete, {}});
    if (ec) {
      co_return std::unexpected(ParseError{ParseError::Kind::io, os_error_text(ec.value())});
    }
  }
}

void UpstreamBody::pass_slot_to(std::optional<Slot>& holder) noexcept {
  if (slot_) holder.emplace(std::move(*slot_));
  slot_.reset();
}

void UpstreamBody::take_body_in_hand() {
  // What follows the head came with the head's last read, so it nearly always fits.
  auto& input = connection_->input;
  if (input.size() > held_.size()) return;
  while (!parser_->is_done() && input.size() > 0) {
    std::string_view piece;
    boost::beast::error_code ec;
    const std::size_t used = parser_->feed(readable(input), piece, ec);
    if (ec && ec != beast_http::error::need_more) {
      break_off();  // what was taken in hand is still handed out, then the error
      return;
    }
    if (!piece.empty()) {
      std::memcpy(held_.data() + held_size_, piece.data(), piece.size());
      held_size_ += piece.size();
    }
    input.consume(used);
    if (used == 0) break;
  }
  if (parser_->is_done()) finish_cleanly();
}

std::optional<std::uint64_t> UpstreamBody::announced_length() const noexcept {
  if (!parser_ || !parser_->is_header_done()) return std::nullopt;
  // The parser keeps the announced length after the body has been read, and for an answer
  // to HEAD or a 304 also, although no body follows.
  return parser_->content_length();
}

bool UpstreamBody::piece_ready() const noexcept {
  return held_size_ > 0 || state_ != State::reading;
}

void UpstreamBody::abandon() noexcept {
  held_size_ = 0;
  if (state_ == State::reading) break_off();
}

void UpstreamBody::deadline_passed() { break_off(); }

void UpstreamBody::break_off() noexcept {
  state_ = State::broken;
  slot_.reset();
  if (!connection_) return;
  if (read_pending_) {
    // The read still uses the connection: closing ends it, and next() lets go afterwards.
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
  } else {
    connection_.reset();
  }
}

bool UpstreamBody::stall_within_bounds() const noexcept {
  // Only a chunked body stalls: its parser takes a chunk-size line, and the trailer section
  // after the last chunk, only when the whole of it is in. The line follows the end of the
  // previous chunk's data.
  std::string_view pending = readable(connection_->input);
  if (pending.size() <= limits::max_upstream_chunk_line_bytes) return true;
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  // With a whole line in, it is the last chunk's, and the trailer section is being read.
  const bool line_whole =
      pending.substr(0, limits::max_upstream_chunk_line_bytes).find('\n') != std::string_view::npos;
  return line_whole &&
         pending.size() <= limits::max_upstream_chunk_line_bytes + limits::max_upstream_head_bytes;
}

http::BodyChunk UpstreamBody::next_ready() {
  if (held_size_ > 0) {
    const std::size_t size = std::exchange(held_size_, 0);
    return http::BodyChunk::data({held_.data(), size}, state_ == State::complete);
  }
  if (state_ == State::complete) return http::BodyChunk::end();
  connection_.reset();
  return http::BodyChunk::error();
}

common::Task<http::BodyChunk> UpstreamBody::next() {
  if (piece_ready()) co_return next_ready();
  auto& input = connection_->input;
  for (;;) {
    if (input.size() > 0) {
      std::string_view piece;
      boost::beast::error_code ec;
      const std::size_t used = parser_->feed(readable(input), piece, ec);
      if (ec && ec != beast_http::error::need_more) break;
      // The piece stays readable until the next read into the buffer.
      input.consume(used);
      if (parser_->is_done()) {
        if (piece.empty()) {
          finish_cleanly();
          co_return http::BodyChunk::end();
        }
        co_return http::BodyChunk::data(finish_keeping(piece), true);
      }
      if (!piece.empty()) co_return http::BodyChunk::data({piece.data(), piece.size()});
      if (used > 0) continue;
      if (!stall_within_bounds()) break;
    }
    boost::system::error_code ec;
    pool_.arm_body_read_deadline(*this);
    const std::size_t room = body_read_size_;
    if (read_done(co_await read_some(room), ec) == room) body_read_size_ = long_body_read_size;
    disarm();
    if (state_ == State::broken) break;  // abandoned, or idle too long
    if (ec == asio::error::eof) {
      // The end of the connection ends a body that has no framing of its own.
      boost::beast::error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (eof_ec) break;
      state_ = State::complete;
      connection_.reset();
      slot_.reset();
      co_return http::BodyChunk::end();
    }
    if (ec) break;
  }
  break_off();
  co_return http::BodyChunk::error();
}

std::span<const char> UpstreamBody::finish_keeping(std::string_view last_piece) {
  if (last_piece.size() <= held_.size()) {
    std::memcpy(held_.data(), last_piece.data(), last_piece.size());
    finish_cleanly();
    return {held_.data(), last_piece.size()};
  }
  // The buffer moves with its storage, so the piece stays where it is.
  kept_input_ = std::move(connection_->input);
  finish_cleanly();
  return {last_piece.data(), last_piece.size()};
}

void UpstreamBody::finish_cleanly() {
  state_ = State::complete;
  // Bytes after the message were never asked for: such a connection is not reused.
  if (parser_->keep_alive() && connection_->input.size() == 0 && kept_input_.size() == 0) {
    // An idle connection keeps no long body's read buffer.
    if (body_read_size_ == long_body_read_size) connection_->input.shrink_to_fit();
    pool_.give_back(std::move(connection_));
  }
  connection_.reset();
  slot_.reset();
}

}  // namespace stavora::client
