// The request parser built on Beast's basic_parser, kept in the tests as the reference that
// the server's own parser must match request for request (differential tests). It reads one
// HTTP/1.x request, the head into a RequestHead, then the body piece by piece, with the
// checks a front-end proxy needs on top of Beast's: a cap on the number of fields,
// rejection of the forms that let two parsers disagree on where a request ends (transfer
// codings other than a final chunked, folded header lines, bare LF in chunk framing), and
// bounds on what chunk framing may make it hold: a chunk-size line ends within
// `max_chunk_line_bytes`, the trailer section keeps to the head limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request_head.h"
#include "http1/request_parser.h"

namespace stavora::http1::testing {

class ReferenceRequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit ReferenceRequestParser(http::RequestHead& head);

  // Feeds buffered input while the head is incomplete. Returns the bytes consumed, which
  // the caller drops from its buffer (the start line may be consumed before the fields).
  std::size_t put_head(std::string_view input, HeadError& error);

  // Feeds buffered body input; at most one piece of body per call. Returns the bytes
  // consumed; `piece` views into `input`. `failed` is set on malformed framing, and on a
  // chunk-size line or trailer section that grows past its bound without ending. The
  // caller keeps what was not consumed at the front of the next call's `input`.
  std::size_t put_body(std::string_view input, std::string_view& piece, bool& failed);

  bool keep_alive_requested() const { return keep_alive(); }
  bool has_body() const { return !is_done(); }
  std::optional<std::uint64_t> announced_length() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code&) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  // Between chunks Beast waits, without a bound, for the whole chunk-size line and, after
  // the last chunk, for the whole trailer section, and it takes a bare LF for an ordinary
  // byte. False when `input`, the framing that waits to be parsed, can no longer become
  // sound: a bare LF, or a line or section longer than its bound.
  bool chunk_framing_may_end(std::string_view input);
  bool trailer_section_may_end(std::string_view input, std::size_t begin);

  http::RequestHead& head_;
  std::size_t fields_ = 0;
  bool too_many_fields_ = false;
  bool transfer_encoding_seen_ = false;
  bool other_coding_seen_ = false;
  bool unsupported_coding_ = false;
  std::uint64_t chunk_left_ = 0;  // bytes of the current chunk's data not yet parsed
  bool chunk_seen_ = false;       // a chunk with data came before: its CRLF leads the input
  std::size_t trailer_checked_ = 0;  // how far the waiting trailer section has been checked
  std::string_view piece_;
};

// True when the head holds a header line continued by folding (a line feed followed by a
// space or a tab), which requests must not use.
bool has_folded_line(std::string_view head) noexcept;

}  // namespace stavora::http1::testing
