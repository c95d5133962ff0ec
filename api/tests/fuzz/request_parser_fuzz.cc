// Feeds a client's bytes to the HTTP/1.x request parser the way a connection does: into a
// buffer that arrives in reads of a fuzzed size, the head first, then the body piece by
// piece, dropping what the parser consumed. The first byte picks the read size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_head.h"
#include "http1/request_parser.h"
#include "received_input.h"

namespace {

using stavora::http1::HeadError;
using stavora::http1::RequestParser;

using stavora::fuzz::Connection;
using stavora::fuzz::require;

bool read_head(Connection& connection, RequestParser& parser) {
  for (;;) {
    if (!connection.buffer.empty()) {
      HeadError error = HeadError::none;
      const std::size_t used = parser.put_head(connection.buffer, error);
      require(used <= connection.buffer.size());
      if (error == HeadError::too_large || error == HeadError::malformed) return false;
      connection.buffer.erase(0, used);
      if (error == HeadError::none) return true;
    }
    if (!connection.read_some()) return false;
  }
}

void read_body(Connection& connection, RequestParser& parser) {
  while (!parser.is_done()) {
    if (!connection.buffer.empty()) {
      std::string_view piece;
      bool failed = false;
      const std::string_view input = connection.buffer;
      const std::size_t used = parser.put_body(input, piece, failed);
      if (failed) return;
      require(used <= input.size());
      // A piece is a view of the consumed input.
      require(piece.empty() || (piece.data() >= input.data() &&
                                piece.data() + piece.size() <= input.data() + used));
      connection.buffer.erase(0, used);
      if (used > 0) continue;
    }
    if (!connection.read_some()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = data[0] == 0 ? size : data[0];
  Connection connection{{}, {reinterpret_cast<const char*>(data) + 1, size - 1}, read_size};
  // Requests one after another on the connection, as keep-alive serves them.
  for (int request = 0; request < 8; ++request) {
    stavora::http::RequestHead head;
    RequestParser parser(head);
    if (!read_head(connection, parser)) break;
    (void)head.path();
    (void)parser.announced_length();
    (void)parser.keep_alive_requested();
    read_body(connection, parser);
    if (!parser.is_done()) break;
  }
  return 0;
}
