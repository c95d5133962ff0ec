// Decodes a request body by each content coding the proxy accepts, as it arrives in pieces
// of a fuzzed size, then finishes it. The first byte picks the coding and the piece size;
// the body's buffer never holds more than the largest body (and the one byte that tells a
// body past it), and the finished body never passes the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "http/limits.h"
#include "routes/body_decoder.h"

namespace {

using stavora::routes::BodyDecoder;

constexpr BodyDecoder::Coding codings[] = {
    BodyDecoder::Coding::identity, BodyDecoder::Coding::br, BodyDecoder::Coding::gzip,
    BodyDecoder::Coding::deflate, BodyDecoder::Coding::zstd};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BodyDecoder::Coding coding = codings[(data[0] & 7) % std::size(codings)];
  const std::size_t piece_size = (data[0] >> 3) == 0 ? size : (data[0] >> 3) * 37u;
  std::span<const char> body(reinterpret_cast<const char*>(data) + 1, size - 1);

  BodyDecoder decoder(coding);
  BodyDecoder::Result result = BodyDecoder::Result::ok;
  while (!body.empty() && result == BodyDecoder::Result::ok) {
    const std::size_t n = body.size() < piece_size ? body.size() : piece_size;
    result = decoder.feed(body.first(n));
    body = body.subspan(n);
    require(decoder.bytes().capacity() <= stavora::limits::max_request_body_bytes + 1);
  }
  if (result == BodyDecoder::Result::ok) result = decoder.finish();
  require(result == decoder.result());
  require(decoder.bytes().size() <= stavora::limits::max_request_body_bytes);
  // A result other than ok is final and releases what was decoded.
  if (result != BodyDecoder::Result::ok) {
    require(decoder.bytes().empty());
    require(decoder.feed(std::span<const char>("x", 1)) == result);
  }
  return 0;
}
