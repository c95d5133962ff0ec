// Reads one HTTP/1.x request for the server: the head into a RequestHead, then the body
// piece by piece, with the HTTP/1 message parser the client and the server share under the
// rules for requests (no folded lines, a cap on the number of fields, only a final chunked
// transfer coding, chunk framing refused at its first bare LF and bounded in size). Adds
// what only the server needs: which answer a refused head gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message_parser.h"
#include "http/request_head.h"

namespace stavora::http1 {

// Why a request head was refused; decides the status of the answer.
enum class HeadError {
  none,
  need_more,
  too_large,  // 431: too many fields or too many bytes without a complete head
  malformed,  // 400: everything else
  unsupported_coding,  // 501: a transfer coding other than chunked, which is not decoded here
};

class RequestParser final {
 public:
  explicit RequestParser(http::RequestHead& head) noexcept : parser_(head) {}

  // Feeds buffered input while the head is incomplete. Returns the bytes consumed, which
  // the caller drops from its buffer (the start line may be consumed before the fields).
  std::size_t put_head(std::string_view input, HeadError& error);

  // Feeds buffered body input; at most one piece of body per call. Returns the bytes
  // consumed; `piece` views into `input`. `failed` is set on malformed framing, and on a
  // chunk-size line or trailer section that grows past its bound without ending. The
  // caller keeps what was not consumed at the front of the next call's `input`.
  std::size_t put_body(std::string_view input, std::string_view& piece, bool& failed);

  bool keep_alive_requested() const noexcept { return parser_.keep_alive(); }
  bool has_body() const noexcept { return !parser_.is_done(); }
  bool is_done() const noexcept { return parser_.is_done(); }
  std::optional<std::uint64_t> announced_length() const noexcept {
    return parser_.content_length();
  }

 private:
  http::MessageParser parser_;
};

}  // namespace stavora::http1
