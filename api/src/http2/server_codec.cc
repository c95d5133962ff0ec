/*
 * Picks the HTTP/2 engine from the environment, once per process, and builds the matching one over
 * the caller's events.
 */
#include "http2/server_codec.h"

#include <cstdlib>
#include <string_view>

namespace stavora::http2 {

CodecKind configured_codec_kind() noexcept {
  static const CodecKind kind = [] {
    // An unset variable gives null, which string_view must not be built from, so null is tested
    // first.
    const char* value = std::getenv("STAVORA_HTTP2_CODEC");
    return value != nullptr && std::string_view(value) == "nghttp2" ? CodecKind::nghttp2
                                                                    : CodecKind::own;
  }();
  return kind;
}

std::unique_ptr<ServerCodec> make_server_codec(CodecKind kind, CodecEvents& events) {
  switch (kind) {
    case CodecKind::own:
      return make_own_codec(events);
    case CodecKind::nghttp2:
      break;
  }
  return make_nghttp2_codec(events);
}

}  // namespace stavora::http2
