#include "http1/reference_request_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

#include "common/ascii.h"
#include "http/header_list.h"
#include "http/limits.h"

namespace stavora::http1::testing {

namespace beast_http = boost::beast::http;

ReferenceRequestParser::ReferenceRequestParser(http::RequestHead& head) : head_(head) {
  header_limit(static_cast<std::uint32_t>(limits::max_head_bytes));
  body_limit(boost::none);  // request bodies are bounded by whoever reads them
  eager(false);             // one piece of body per put
  head_.headers.clear();
}

namespace {
// True when the chunk-size line `line` announces the last chunk (a size of zero).
bool is_last_chunk_line(std::string_view line) noexcept {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] == '0') ++digits;
  return digits > 0 && (digits == line.size() || !common::is_hex_digit(line[digits]));
}

// True when a field value of `transfer-encoding` names a coding other than chunked.
bool names_other_coding(std::string_view value) noexcept {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = coding.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;  // an empty list element
    coding = coding.substr(first, coding.find_last_not_of(" \t") + 1 - first);
    if (!http::iequals(coding, "chunked")) return true;
  }
  return false;
}
}  // namespace

std::size_t ReferenceRequestParser::put_head(std::string_view input, HeadError& error) {
  boost::beast::error_code ec;
  const std::size_t used = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (unsupported_coding_) {
    error = HeadError::unsupported_coding;
    return 0;
  }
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

std::size_t ReferenceRequestParser::put_body(std::string_view input, std::string_view& piece, bool& failed) {
  piece_ = {};
  piece = {};
  if (chunked() && chunk_left_ == 0 && !chunk_framing_may_end(input)) {
    failed = true;
    return 0;
  }
  boost::beast::error_code ec;
  const std::size_t used = put(boost::asio::const_buffer(input.data(), input.size()), ec);
  failed = ec && ec != beast_http::error::need_more;
  if (used > 0) trailer_checked_ = 0;
  piece = piece_;
  return used;
}

bool ReferenceRequestParser::chunk_framing_may_end(std::string_view input) {
  // The CRLF that ends a chunk's data leads the next chunk-size line; Beast checks it.
  const std::size_t line_start = chunk_seen_ ? 2 : 0;
  if (input.size() <= line_start) return true;
  const std::string_view line =
      input.substr(line_start, limits::max_chunk_line_bytes);
  const std::size_t lf = line.find('\n');
  if (lf == std::string_view::npos) return line.size() < limits::max_chunk_line_bytes;
  if (lf == 0 || line[lf - 1] != '\r') return false;
  if (!is_last_chunk_line(line)) return true;
  // The trailer section begins with the CRLF that ends the last chunk's line.
  return trailer_section_may_end(input, line_start + lf - 1);
}

bool ReferenceRequestParser::trailer_section_may_end(std::string_view input, std::size_t begin) {
  // Checked incrementally: the section waits at the front of the input until it is whole.
  std::size_t i = std::max(begin + 1, trailer_checked_);
  for (; i < input.size(); ++i) {
    if (input[i] != '\n') continue;
    if (input[i - 1] != '\r') return false;
    if (i >= begin + 3 && input.substr(i - 3, 4) == "\r\n\r\n") return true;
  }
  trailer_checked_ = i;
  return input.size() - begin <= limits::max_head_bytes;
}

std::optional<std::uint64_t> ReferenceRequestParser::announced_length() const {
  auto length = content_length();
  if (!length) return std::nullopt;
  return *length;
}

void ReferenceRequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& ec) {
  if (!http::RequestHead::is_sound_target(target)) {
    ec = beast_http::error::bad_target;
    return;
  }
  head_.method.assign(method);
  head_.target.assign(target);
  head_.version = static_cast<unsigned>(version);
}

void ReferenceRequestParser::on_field_impl(beast_http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (++fields_ > limits::max_header_fields) {
    too_many_fields_ = true;
    ec = beast_http::error::header_limit;
    return;
  }
  // Trailer fields are counted against the same limit and otherwise passed over: they
  // must not act as header fields that came after the body.
  if (is_header_done()) return;
  if (field == beast_http::field::transfer_encoding) {
    transfer_encoding_seen_ = true;
    if (names_other_coding(value)) other_coding_seen_ = true;
  }
  head_.headers.add(name, value);
}

void ReferenceRequestParser::on_header_impl(boost::beast::error_code& ec) {
  fields_ = 0;  // the trailer section has a field limit of its own
  // Only HTTP/1.0 and HTTP/1.1 are served here.
  if (head_.version != 10 && head_.version != 11) {
    ec = beast_http::error::bad_version;
    return;
  }
  // A request whose transfer coding does not end in chunked has no determinable length.
  if (transfer_encoding_seen_ && !chunked()) {
    ec = beast_http::error::bad_transfer_encoding;
    return;
  }
  // Any coding before the final chunked would have to be decoded, which is not done here.
  if (other_coding_seen_) {
    unsupported_coding_ = true;
    ec = beast_http::error::bad_transfer_encoding;
  }
}

std::size_t ReferenceRequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  piece_ = body;
  return body.size();
}

void ReferenceRequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                         boost::beast::error_code&) {
  chunk_left_ = size;
  if (size > 0) chunk_seen_ = true;
}

std::size_t ReferenceRequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  piece_ = body;
  chunk_left_ -= body.size();
  return body.size();
}

bool has_folded_line(std::string_view head) noexcept {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

}  // namespace stavora::http1::testing
