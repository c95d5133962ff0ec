/*
 * Answers are parsed by Beast's basic_parser here: the constructor sets its limits, feed() calls
 * put() once on the buffered bytes, and the overrides that put() calls keep the status, the head's
 * fields and a view of the body. The piece handed out points into the caller's input, so it must
 * be used before those bytes are erased.
 */
#include "client/reference_response_parser.h"

#include <boost/beast/http/error.hpp>

#include "http/limits.h"

namespace stavora::client::testing {

namespace beast_http = boost::beast::http;

ReferenceResponseParser::ReferenceResponseParser(bool bodiless) {
  header_limit(static_cast<std::uint32_t>(limits::max_upstream_head_bytes));
  // Beast's default limit for response bodies would otherwise fail a long one.
  body_limit(boost::none);
  // Not being eager, put() hands over at most one body piece per call, so one piece_ suffices.
  eager(false);
  if (bodiless) skip(true);
  headers_.reserve(16);
}

std::size_t ReferenceResponseParser::feed(std::string_view input, std::string_view& piece,
                                          boost::beast::error_code& ec) {
  // A call that consumes only a head or chunk framing sets no piece, and the previous view would
  // be reported again.
  piece_ = {};
  const std::size_t used = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  piece = piece_;
  return used;
}

void ReferenceResponseParser::on_response_impl(int code, boost::beast::string_view,
                                               int version, boost::beast::error_code& ec) {
  // Beast passes major * 10 + minor, so HTTP/2.0 arrives as 20 and is refused.
  if (version != 10 && version != 11) {
    ec = beast_http::error::bad_version;
    return;
  }
  // Below 100 no status exists. A 101 answers an upgrade, which is never asked for: relayed,
  // it would tell whoever stands in front that a tunnel has opened.
  if (code < 100 || code == 101) {
    ec = beast_http::error::bad_status;
    return;
  }
  status_ = static_cast<unsigned>(code);
}

void ReferenceResponseParser::on_field_impl(beast_http::field, boost::beast::string_view name,
                                            boost::beast::string_view value,
                                            boost::beast::error_code&) {
  if (is_header_done()) return;  // a trailer field: not relayed
  headers_.add_lowercase(std::string_view(name.data(), name.size()),
                         std::string_view(value.data(), value.size()));
}

std::size_t ReferenceResponseParser::on_body_impl(boost::beast::string_view body,
                                                  boost::beast::error_code&) {
  piece_ = std::string_view(body.data(), body.size());
  return body.size();
}

std::size_t ReferenceResponseParser::on_chunk_body_impl(std::uint64_t,
                                                        boost::beast::string_view body,
                                                        boost::beast::error_code&) {
  piece_ = std::string_view(body.data(), body.size());
  return body.size();
}

}  // namespace stavora::client::testing
