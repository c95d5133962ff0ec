// Reads one upstream response: the head into status and lower-case header fields, then the
// body piece by piece with the upstream's transfer framing removed. The bytes are read in
// place, in the caller's buffer; a head or a chunk-size line that is not yet whole is read
// again from where the last whole field or line ended once more bytes are in. The rules,
// the error codes and the bytes consumed by each call are those of Beast's HTTP parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/optional/optional.hpp>

#include "client/send_failure.h"
#include "http/header_list.h"

namespace stavora::client {

class ResponseParser final {
 public:
  // `bodiless`: the request was HEAD, so no body follows whatever the head says.
  explicit ResponseParser(bool bodiless);

  unsigned status() const noexcept { return status_; }
  http::HeaderList& headers() noexcept { return headers_; }

  // Feeds buffered input; returns the bytes consumed, at most one body piece per call,
  // viewed in `piece`. `ec` is need_more when a whole head, chunk-size line or trailer
  // section is not yet in.
  std::size_t feed(std::string_view input, std::string_view& piece, boost::beast::error_code& ec);
  // The connection has ended: completes a body that runs to the end of the connection, or
  // tells that the message broke off.
  void put_eof(boost::beast::error_code& ec);

  bool is_header_done() const noexcept { return state_ > State::fields; }
  bool is_done() const noexcept { return state_ == State::complete; }
  // Whether the body ends only with the connection.
  bool need_eof() const noexcept { return need_eof_; }
  // Whether the connection may carry another request after this response.
  bool keep_alive() const noexcept;
  // The announced content-length, once the head has been read.
  boost::optional<std::uint64_t> content_length() const noexcept {
    return has_content_length_ ? boost::optional<std::uint64_t>(content_length_) : boost::none;
  }

  // How a failed head reads as a send failure.
  static ParseError head_error(boost::beast::error_code ec);

 private:
  enum class State : unsigned char {
    nothing_yet,
    start_line,
    fields,
    body,         // content-length
    body_to_eof,  // ends with the connection
    chunk_header,
    chunk_body,
    complete,
  };

  std::size_t feed_head(const char* first, std::size_t size, boost::beast::error_code& ec);
  // Whether a head that was not whole at the last call is whole now (skip_ tells where to
  // look on); sets need_more or header_limit otherwise.
  bool head_in_reach(const char* p, std::size_t size, boost::beast::error_code& ec);
  // The head is not whole: fails when it cannot become whole within the limit, and marks
  // where to look for its end on the next call.
  void wait_for_head(const char* p, const char* end, std::size_t size,
                     boost::beast::error_code& ec);
  void parse_status_line(const char*& in, const char* last, boost::beast::error_code& ec);
  // Parses whole fields up to the empty line, advancing `in` past each field taken.
  void parse_fields(const char*& in, const char* last, boost::beast::error_code& ec);
  // Applies the framing and connection rules of one field.
  void take_field(std::string_view name, std::string_view value, boost::beast::error_code& ec);
  void take_content_length(std::string_view value, boost::beast::error_code& ec);
  void take_transfer_encoding(std::string_view value) noexcept;
  void finish_head() noexcept;
  std::size_t feed_chunk_header(const char* first, std::size_t size,
                                boost::beast::error_code& ec);
  std::size_t feed_body_piece(const char* first, std::size_t size, std::string_view& piece);

  State state_ = State::nothing_yet;
  bool skip_body_;
  bool http11_ = false;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool has_content_length_ = false;
  bool chunked_ = false;
  bool need_eof_ = false;
  bool expect_crlf_ = false;  // a chunk's data ends with CRLF, read with the next size line
  bool final_chunk_ = false;
  unsigned status_ = 0;
  std::uint64_t remaining_ = 0;  // of the body or of the current chunk
  std::uint64_t content_length_ = 0;
  std::size_t skip_ = 0;  // where to look on for a line's or a head's end
  http::HeaderList headers_;
};

}  // namespace stavora::client
