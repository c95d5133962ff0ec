// Collects one request body, decoding it by the request's content-encoding as it arrives
// and stopping as soon as the decoded size would pass the body limit, so a small
// compressed body can never expand in memory beyond the limit.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/header_list.h"

namespace stavora::routes {

class BodyDecoder {
 public:
  enum class Coding { identity, br, gzip, deflate, zstd };
  enum class Result { ok, too_large, undecodable };

  // The coding named by a content-encoding value: surrounding blanks trimmed, compared
  // case-insensitively. Unknown values and the empty value (no such field) mean the
  // bytes are taken as they arrived.
  static Coding coding_of(std::string_view content_encoding) noexcept;
  // A decoder for the first content-encoding field of the request.
  static BodyDecoder for_headers(const http::HeaderList& headers);

  explicit BodyDecoder(Coding coding);
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Decodes the next piece of the body as it arrived. A result other than ok is final:
  // the decoded bytes are released and later calls return the same result.
  Result feed(std::span<const char> in);
  // After the last piece: a compressed body must end with its stream complete, so a
  // truncated one is undecodable. A body of zero bytes is ok whatever its coding.
  Result finish();

  Result result() const noexcept { return result_; }
  // The memory this body holds: the decoded bytes' buffer and the decoder's state.
  std::size_t memory_in_use() const noexcept;
  // The decoded body once finish() has returned ok. Before that, a codec that decodes
  // straight into the body's buffer may hold it at its full size.
  const std::string& bytes() const noexcept { return bytes_; }
  std::string take_bytes() noexcept { return std::move(bytes_); }

  // One coding's decompression state; defined with the codings.
  class Codec;

 private:
  Result fail(Result result) noexcept;
  bool append(std::span<const char> decoded);

  std::unique_ptr<Codec> codec_;  // null for identity
  std::string bytes_;
  Result result_ = Result::ok;
  bool received_ = false;  // any body byte fed so far
};

}  // namespace stavora::routes
