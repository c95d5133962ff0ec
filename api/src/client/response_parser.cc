/*
 * Sorts the message parser's error codes into kinds of ParseError, without detail text.
 */
#include "client/response_parser.h"

#include <boost/beast/http/error.hpp>

namespace stavora::client {

ParseError ResponseParser::head_error(boost::beast::error_code ec) {
  using boost::beast::http::error;
  using K = ParseError::Kind;
  if (ec == error::bad_version) return {K::version, {}};
  if (ec == error::bad_status || ec == error::bad_reason) return {K::status, {}};
  if (ec == error::header_limit) return {K::too_large, {}};
  // Both mean the input ended too early.
  if (ec == error::partial_message || ec == error::end_of_stream) return {K::incomplete, {}};
  // Codes without a case above count as a faulty header.
  return {K::header, {}};
}

}  // namespace stavora::client
