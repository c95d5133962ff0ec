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

  // Reads the response head, passing over interim (1xx) responses; `cancel` aborts it.
  boost::asio::awaitable<std::expected<void, ParseError>> read_head(
      boost::asio::cancellation_slot cancel);
  unsigned status() const noexcept { return parser_->status(); }
  http::HeaderList take_headers() { return std::move(parser_->headers()); }

  boost::asio::awaitable<http::BodyChunk> next() override;

 private:
  boost::asio::awaitable<std::size_t> read_some(boost::system::error_code& ec,
                                                boost::asio::cancellation_slot cancel = {});
  void finish_cleanly();

  ConnectionPool& pool_;
  std::optional<Slot> slot_;  // held while the connection is in use
  std::unique_ptr<UpstreamConnection> connection_;
  bool bodiless_;
  std::optional<ResponseParser> parser_;
  bool ended_ = false;
};

}  // namespace stavora::client
