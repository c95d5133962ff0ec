// Checks the fields of one HTTP/2 request head, or of its trailers, one by one as HPACK
// decodes them, against the rules of RFC 9113 8.2 and 8.3: a request that breaks one is
// malformed, and its stream is reset with PROTOCOL_ERROR. Names are lower case and of
// field-name bytes; values hold no NUL, CR, LF or other control byte and neither begin nor
// end with a space or tab; the pseudo-header fields a request takes (:method, :scheme,
// :path, :authority) come first, once each, and no others (no :status, no :protocol);
// no connection-specific field (connection, keep-alive, proxy-connection, transfer-encoding,
// upgrade), `te` only as "trailers"; one content-length, of digits. CONNECT takes :method and
// :authority only; any other method needs :method, :scheme, a non-empty :path ("*" only for
// OPTIONS) and its host in :authority or host. Trailers carry no pseudo-header field.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace stavora::http2 {

class RequestFields {
 public:
  enum class Block : std::uint8_t { head, trailers };

  // Starts a block; the content-length of the head is kept for its trailers.
  void begin(Block block) noexcept;
  // One field, in the order sent; false when it makes the request malformed.
  bool field(std::string_view name, std::string_view value) noexcept;
  // The block is whole: false when the head lacks a pseudo-header field it needs.
  bool finish() const noexcept;

  // The head's content-length, if it has one.
  std::optional<std::uint64_t> content_length() const noexcept { return content_length_; }

 private:
  enum Pseudo : std::uint8_t {
    method = 1,
    scheme = 2,
    path = 4,
    authority = 8,
  };

  bool pseudo_field(std::string_view name, std::string_view value) noexcept;
  bool regular_field(std::string_view name, std::string_view value) noexcept;

  Block block_ = Block::head;
  std::uint8_t pseudo_seen_ = 0;
  bool regular_seen_ = false;
  bool connect_ = false;
  bool options_ = false;
  bool path_asterisk_ = false;
  bool host_seen_ = false;
  std::optional<std::uint64_t> content_length_;
};

}  // namespace stavora::http2
