// Reads one upstream response: the head into status and lower-case header fields, then the
// body piece by piece with the upstream's transfer framing removed, with the HTTP/1 message
// parser the client and the server share. Adds what only the client needs: the fields held
// here, ready to be handed on with the response, and how a failed head reads as a send
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>

#include "client/send_failure.h"
#include "http/header_list.h"
#include "http/message_parser.h"

namespace stavora::client {

class ResponseParser final {
 public:
  // `bodiless`: the request was HEAD, so no body follows whatever the head says.
  explicit ResponseParser(bool bodiless) : parser_(headers_, bodiless) { headers_.reserve(16); }
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  unsigned status() const noexcept { return parser_.status(); }
  http::HeaderList& headers() noexcept { return headers_; }

  // Feeds buffered input; returns the bytes consumed, at most one body piece per call,
  // viewed in `piece`. `ec` is need_more when a whole head, chunk-size line or trailer
  // section is not yet in.
  std::size_t feed(std::string_view input, std::string_view& piece, boost::beast::error_code& ec) {
    return parser_.feed(input, piece, ec);
  }
  // The connection has ended: completes a body that runs to the end of the connection, or
  // tells that the message broke off.
  void put_eof(boost::beast::error_code& ec) { parser_.put_eof(ec); }

  bool is_header_done() const noexcept { return parser_.is_header_done(); }
  bool is_done() const noexcept { return parser_.is_done(); }
  // Whether the body ends only with the connection.
  bool need_eof() const noexcept { return parser_.need_eof(); }
  // Whether the connection may carry another request after this response.
  bool keep_alive() const noexcept { return parser_.keep_alive(); }
  // The announced content-length, once the head has been read.
  std::optional<std::uint64_t> content_length() const noexcept { return parser_.content_length(); }

  // How a failed head reads as a send failure.
  static ParseError head_error(boost::beast::error_code ec);

 private:
  http::HeaderList headers_;  // before the parser, which fills it
  http::MessageParser parser_;
};

}  // namespace stavora::client
