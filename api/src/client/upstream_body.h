// The body of an upstream response as a pull stream. It owns the upstream connection and
// its slot until the body ends: a body read to its clean end gives the connection back to
// the pool; one that breaks off, or is dropped unread, closes it.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>

#include "client/connection_pool.h"
#include "client/response_parser.h"
#include "client/send_failure.h"
#include "http/body_stream.h"

namespace stavora::client {

class UpstreamBody final : public http::BodyStream {
 public:
  UpstreamBody(ConnectionPool& pool, Slot slot, std::unique_ptr<UpstreamConnection> connection,
               bool bodiless);
  // A body whose last piece was handed out still returns its connection to the pool.
  ~UpstreamBody() override;

  // Reads the response head, passing over interim (1xx) responses; `cancel` aborts it.
  boost::asio::awaitable<std::expected<void, ParseError>> read_head(
      boost::asio::cancellation_slot cancel);
  unsigned status() const noexcept { return parser_->status(); }
  http::HeaderList take_headers() { return std::move(parser_->headers()); }

  boost::asio::awaitable<http::BodyChunk> next() override;
  bool piece_ready() const noexcept override;
  // Closes the upstream connection (a pending read ends at once) and frees the slot; the
  // connection is never reused.
  void abandon() noexcept override;

 private:
  // Reads at most `room` bytes more into the connection's buffer.
  boost::asio::awaitable<std::size_t> read_some(std::size_t room, boost::system::error_code& ec,
                                                boost::asio::cancellation_slot cancel = {});
  void finish_cleanly();

  ConnectionPool& pool_;
  std::optional<Slot> slot_;  // held while the connection is in use
  std::unique_ptr<UpstreamConnection> connection_;
  bool bodiless_;
  std::optional<ResponseParser> parser_;
  bool ended_ = false;
  bool abandoned_ = false;
  // The whole message has been read; the last piece may still be in use by the consumer,
  // so the connection goes back to the pool only on the next call or at destruction.
  bool complete_ = false;
};

}  // namespace stavora::client
