#include "client/upstream_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace stavora::client {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {
// A head, and a small body with it, usually arrive in one read of a few KiB; bodies are
// read in larger pieces. A connection that serves small answers keeps a small buffer.
constexpr std::size_t head_read_size = 2 * 1024;
constexpr std::size_t read_chunk_size = 64 * 1024;

std::string_view readable(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}
}  // namespace

UpstreamBody::UpstreamBody(ConnectionPool& pool, Slot slot,
                           std::unique_ptr<UpstreamConnection> connection, bool bodiless)
    : pool_(pool), slot_(std::move(slot)), connection_(std::move(connection)), bodiless_(bodiless) {}

asio::awaitable<std::size_t> UpstreamBody::read_some(std::size_t room,
                                                     boost::system::error_code& ec,
                                                     asio::cancellation_slot cancel) {
  auto [error, n] = co_await connection_->socket.async_read_some(
      connection_->input.prepare(room),
      asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  ec = error;
  if (!ec) connection_->input.commit(n);
  co_return n;
}

asio::awaitable<std::expected<void, ParseError>> UpstreamBody::read_head(
    asio::cancellation_slot cancel) {
  parser_.emplace(bodiless_);
  auto& input = connection_->input;
  for (;;) {
    if (input.size() > 0) {
      std::string_view piece;
      boost::beast::error_code ec;
      const std::size_t used = parser_->feed(readable(input), piece, ec);
      input.consume(used);
      if (ec && ec != beast_http::error::need_more) {
        co_return std::unexpected(ResponseParser::head_error(ec));
      }
      if (parser_->is_header_done()) {
        const unsigned status = parser_->status();
        if (status >= 100 && status < 200 && status != 101) {
          parser_.emplace(bodiless_);  // an interim answer: the real one follows
          continue;
        }
        co_return std::expected<void, ParseError>{};
      }
    }
    boost::system::error_code ec;
    co_await read_some(head_read_size, ec, cancel);
    if (ec == asio::error::eof) co_return std::unexpected(ParseError{ParseError::Kind::incomplete, {}});
    if (ec) {
      co_return std::unexpected(ParseError{ParseError::Kind::io, os_error_text(ec.value())});
    }
  }
}

UpstreamBody::~UpstreamBody() {
  if (complete_ && !ended_ && !abandoned_) finish_cleanly();
}

bool UpstreamBody::piece_ready() const noexcept {
  return ended_ || abandoned_ || !connection_ || parser_->is_done() || connection_->input.size() > 0;
}

void UpstreamBody::abandon() noexcept {
  if (ended_ || abandoned_) return;
  abandoned_ = true;
  slot_.reset();
  // The connection object stays until no read is pending on it; closing ends such a read.
  if (connection_) {
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
  }
}

asio::awaitable<http::BodyChunk> UpstreamBody::next() {
  if (ended_) co_return http::BodyChunk::end();
  if (!connection_ || abandoned_) {
    connection_.reset();
    slot_.reset();
    co_return http::BodyChunk::error();
  }
  auto& input = connection_->input;
  for (;;) {
    if (parser_->is_done()) {
      finish_cleanly();
      co_return http::BodyChunk::end();
    }
    if (input.size() > 0) {
      std::string_view piece;
      boost::beast::error_code ec;
      const std::size_t used = parser_->feed(readable(input), piece, ec);
      if (ec && ec != beast_http::error::need_more) break;
      // The piece stays readable until the next read into the buffer.
      input.consume(used);
      if (!piece.empty()) {
        complete_ = parser_->is_done();
        co_return http::BodyChunk::data({piece.data(), piece.size()}, complete_);
      }
      if (used > 0) continue;
    }
    boost::system::error_code ec;
    co_await read_some(read_chunk_size, ec);
    if (ec == asio::error::eof) {
      // The end of the connection ends a body that has no framing of its own.
      boost::beast::error_code eof_ec;
      parser_->put_eof(eof_ec);
      if (eof_ec) break;
      ended_ = true;
      connection_.reset();
      slot_.reset();
      co_return http::BodyChunk::end();
    }
    if (ec || abandoned_) break;
  }
  connection_.reset();
  slot_.reset();
  co_return http::BodyChunk::error();
}

void UpstreamBody::finish_cleanly() {
  ended_ = true;
  // Bytes after the message were never asked for: such a connection is not reused.
  if (!abandoned_ && parser_->keep_alive() && connection_->input.size() == 0) {
    pool_.give_back(std::move(connection_));
  }
  connection_.reset();
  slot_.reset();
}

}  // namespace stavora::client
