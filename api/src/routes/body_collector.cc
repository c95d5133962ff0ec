#include "routes/body_collector.h"

#include <optional>

#include "common/task.h"
#include "http/limits.h"
#include "routes/body_decoder.h"
#include "routes/body_rejection.h"

namespace stavora::routes {

common::Task<std::expected<std::string, http::Response>> collect_body(
    const http::RequestHead& head, http::RequestBody& body, BodyBudget& budget) {
  // An announced length over the limit is refused before a byte of it is read.
  if (const auto length = body.announced_length();
      length && *length > limits::max_request_body_bytes) {
    co_return std::unexpected(body_too_large_response());
  }
  // The budget and the decoder are taken with the first byte of the body: a request without
  // one touches neither. The share counts what the body holds as allocated, not what its
  // decoder could come to hold.
  std::optional<BodyDecoder> decoder;
  BodyBudget::Share share(budget, body.connection_shares());
  for (;;) {
    const auto chunk = co_await body.read();
    if (chunk.kind == http::BodyChunk::Kind::end) break;
    if (chunk.kind == http::BodyChunk::Kind::error) {
      // The client broke off or framed its body wrongly; its connection ends after this.
      http::Response broken = http::Response::empty(400);
      broken.provenance.failure = body_broken_kind;
      co_return std::unexpected(std::move(broken));
    }
    if (chunk.bytes.empty()) continue;
    if (!decoder) {
      if (!share.resize(limits::min_request_body_share_bytes)) {
        co_return std::unexpected(bodies_busy_response());
      }
      decoder.emplace(BodyDecoder::for_headers(head.headers));
    }
    const BodyDecoder::Result fed = decoder->feed(chunk.bytes);
    if (!share.resize(decoder->memory_in_use() + limits::min_request_body_share_bytes)) {
      co_return std::unexpected(bodies_busy_response());
    }
    if (fed != BodyDecoder::Result::ok) break;
  }
  if (!decoder) co_return std::string();
  if (decoder->result() == BodyDecoder::Result::ok) decoder->finish();
  if (decoder->result() != BodyDecoder::Result::ok) {
    co_return std::unexpected(body_rejection_response(decoder->result()));
  }
  co_return decoder->take_bytes();
}

}  // namespace stavora::routes
