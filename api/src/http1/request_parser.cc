#include "http1/request_parser.h"

#include <boost/beast/http/error.hpp>

#include "http/limits.h"

namespace stavora::http1 {

namespace beast_http = boost::beast::http;

RequestParser::RequestParser(http::RequestHead& head) : head_(head) {
  header_limit(static_cast<std::uint32_t>(limits::max_head_bytes));
  body_limit(boost::none);  // request bodies are bounded by whoever reads them
  eager(false);             // one piece of body per put
  head_.headers.clear();
}

std::size_t RequestParser::put_head(std::string_view input, HeadError& error) {
  boost::beast::error_code ec;
  const std::size_t used = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (ec == beast_http::error::need_more && !has_folded_line(input.substr(0, used))) {
    // The start line may already be taken while the fields are still incomplete.
    error = HeadError::need_more;
    return used;
  }
  if (too_many_fields_ || ec == beast_http::error::header_limit) {
    error = HeadError::too_large;
    return 0;
  }
  if (ec || has_folded_line(input.substr(0, used))) {
    error = HeadError::malformed;
    return 0;
  }
  error = HeadError::none;
  return used;
}

std::size_t RequestParser::put_body(std::string_view input, std::string_view& piece, bool& failed) {
  piece_ = {};
  boost::beast::error_code ec;
  const std::size_t used = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  failed = ec && ec != beast_http::error::need_more;
  piece = piece_;
  return used;
}

std::optional<std::uint64_t> RequestParser::announced_length() const {
  auto length = content_length();
  if (!length) return std::nullopt;
  return *length;
}

void RequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  head_.method.assign(method);
  head_.target.assign(target);
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(beast_http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (++fields_ > limits::max_header_fields) {
    too_many_fields_ = true;
    ec = beast_http::error::header_limit;
    return;
  }
  if (field == beast_http::field::transfer_encoding) transfer_encoding_seen_ = true;
  head_.headers.add(name, value);
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  // A request whose transfer coding does not end in chunked has no determinable length.
  if (transfer_encoding_seen_ && !chunked()) ec = beast_http::error::bad_transfer_encoding;
  // Only HTTP/1.0 and HTTP/1.1 are served here.
  if (head_.version != 10 && head_.version != 11) ec = beast_http::error::bad_version;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  piece_ = body;
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  piece_ = body;
  return body.size();
}

bool has_folded_line(std::string_view head) noexcept {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

}  // namespace stavora::http1
