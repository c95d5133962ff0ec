#include "http2/server_codec.h"

namespace stavora::http2 {

std::unique_ptr<ServerCodec> make_own_codec(CodecEvents&) { return nullptr; }

}  // namespace stavora::http2
