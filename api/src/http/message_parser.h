// Reads one HTTP/1.x message, a client's request or an upstream's response, in place in the
// caller's read buffer: the start line and the header fields, then the body piece by piece
// with its transfer framing removed. One tokenizer, one set of field rules (framing,
// connection options) and one chunked decoder serve both directions; what differs is set by
// the direction's rules: the start line, the head bounds, what a message without framing
// means, and how strict the framing is. Requests come from clients that may try to make two
// parsers disagree on where a message ends, so for them folded field lines are refused, a
// field count is capped, and chunk framing fails as soon as it holds a bare LF or outgrows
// its bounds instead of being waited on.
//
// A head, a chunk-size line or a trailer section that is not yet whole is read again from
// where the last whole field or line ended once more bytes are in; the caller keeps what a
// call did not consume at the front of the next call's input. Fields are read as views into
// that input and copied once, into the head they belong to. The bytes each call consumes and
// the errors it reports are those of Beast's HTTP parser, which the tests keep as the
// reference for both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>

#include "http/header_list.h"
#include "http/request_head.h"

namespace stavora::http {

// What tells the two directions apart, besides the start line and what a message without
// framing means.
struct MessageRules {
  // A head must end within this many bytes.
  std::size_t max_head_bytes;
  // Fields of a head, and of a trailer section, each; beyond it header_limit.
  std::size_t max_fields;
  // Fields are kept with their names in lower case rather than as received.
  bool lower_case_names;
  // Folded field lines are refused, and chunk framing is refused as soon as it holds a bare
  // LF, a chunk-size line longer than `max_chunk_line_bytes` or a trailer section longer than
  // `max_head_bytes`, rather than waited on.
  bool strict;
  std::size_t max_chunk_line_bytes;
};

class MessageParser final {
 public:
  using error_code = boost::beast::error_code;

  // Reads a request into `head`: method, target, version and fields as received.
  explicit MessageParser(RequestHead& head) noexcept;
  // Reads a response, its fields into `fields` with lower-case names. `bodiless`: the
  // request was HEAD, so no body follows whatever the head says.
  MessageParser(HeaderList& fields, bool bodiless) noexcept;
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Feeds buffered input; returns the bytes consumed, at most one body piece per call,
  // viewed in `piece`. `ec` is need_more when a whole head, chunk-size line or trailer
  // section is not yet in.
  std::size_t feed(std::string_view input, std::string_view& piece, error_code& ec);
  // The connection has ended: completes a body that runs to the end of the connection, or
  // tells that the message broke off.
  void put_eof(error_code& ec);

  unsigned status() const noexcept { return status_; }
  bool is_header_done() const noexcept { return state_ > State::fields; }
  bool is_done() const noexcept { return state_ == State::complete; }
  // Whether the body ends only with the connection.
  bool need_eof() const noexcept { return need_eof_; }
  // Whether the connection may carry another message after this one.
  bool keep_alive() const noexcept;
  // The announced content-length, once the head has been read.
  std::optional<std::uint64_t> content_length() const noexcept {
    return has_content_length_ ? std::optional(content_length_) : std::nullopt;
  }
  // A request head refused because a transfer coding other than chunked comes before the
  // final chunked: a body this proxy cannot decode, rather than a malformed one.
  bool unsupported_coding() const noexcept { return unsupported_coding_; }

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

  std::size_t feed_head(const char* first, std::size_t size, error_code& ec);
  // Whether a head that was not whole at the last call is whole now (skip_ tells where to
  // look on); sets need_more or header_limit otherwise.
  bool head_in_reach(const char* p, std::size_t size, error_code& ec);
  // The head is not whole: fails when it cannot become whole within the limit, and marks
  // where to look for its end on the next call.
  void wait_for_head(const char* p, const char* end, std::size_t size, error_code& ec);
  void parse_request_line(const char*& in, const char* last, error_code& ec);
  void parse_status_line(const char*& in, const char* last, error_code& ec);
  // Parses whole fields up to the empty line, advancing `in` past each field taken.
  void parse_fields(const char*& in, const char* last, error_code& ec);
  // Applies the framing and connection rules of one field.
  void take_field(std::string_view name, std::string_view value, error_code& ec);
  void take_content_length(std::string_view value, error_code& ec);
  void take_transfer_encoding(std::string_view value) noexcept;
  void keep_field(std::string_view name, std::string_view value);
  void finish_head(error_code& ec) noexcept;
  std::size_t feed_chunk_header(const char* first, std::size_t size, error_code& ec);
  std::size_t feed_body_piece(const char* first, std::size_t size, std::string_view& piece);
  // Strict framing: false when `input`, the chunk framing that waits to be parsed, can no
  // longer become sound: a bare LF, or a line or section longer than its bound.
  bool chunk_framing_may_end(std::string_view input);
  bool trailer_section_may_end(std::string_view input, std::size_t begin);

  const MessageRules& rules_;
  RequestHead* request_ = nullptr;  // requests: the head being read
  HeaderList& fields_;
  State state_ = State::nothing_yet;
  bool skip_body_ = false;
  bool http11_ = false;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool has_content_length_ = false;
  bool chunked_ = false;
  bool need_eof_ = false;
  bool expect_crlf_ = false;  // a chunk's data ends with CRLF, read with the next size line
  bool final_chunk_ = false;
  bool transfer_encoding_seen_ = false;
  bool other_coding_seen_ = false;
  bool unsupported_coding_ = false;
  unsigned status_ = 0;
  std::size_t field_count_ = 0;  // of the head, then of the trailer section
  std::uint64_t remaining_ = 0;  // of the body or of the current chunk
  std::uint64_t content_length_ = 0;
  std::size_t skip_ = 0;  // where to look on for a line's or a head's end
  std::size_t trailer_checked_ = 0;  // how far the waiting trailer section has been checked
};

}  // namespace stavora::http
