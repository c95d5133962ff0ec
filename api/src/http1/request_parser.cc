/*
 * Feeds buffered input to the shared message parser and sorts its error codes into what the server
 * acts on: carry on, wait for more input, or refuse the request.
 */
#include "http1/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace stavora::http1 {

namespace beast_http = boost::beast::http;

std::size_t RequestParser::put_head(std::string_view input, HeadError& error) {
  std::string_view piece;
  boost::beast::error_code ec;
  const std::size_t used = parser_.feed(input, piece, ec);
  if (!ec && parser_.is_header_done()) {
    error = HeadError::none;
    return used;
  }
  if (!ec || ec == beast_http::error::need_more) {
    // The start line may already be taken while the fields are still incomplete.
    error = HeadError::need_more;
    return used;
  }
  // Checked ahead of the error code, which could otherwise sort an unsupported coding under
  // malformed and answer 400 instead of 501.
  if (parser_.unsupported_coding()) {
    error = HeadError::unsupported_coding;
  } else if (ec == beast_http::error::header_limit) {
    error = HeadError::too_large;
  } else {
    error = HeadError::malformed;
  }
  return 0;
}

std::size_t RequestParser::put_body(std::string_view input, std::string_view& piece, bool& failed) {
  boost::beast::error_code ec;
  const std::size_t used = parser_.feed(input, piece, ec);
  // need_more is no failure: the caller keeps the unconsumed bytes and calls again with more.
  failed = ec && ec != beast_http::error::need_more;
  return used;
}

}  // namespace stavora::http1
