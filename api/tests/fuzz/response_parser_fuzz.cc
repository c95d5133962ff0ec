// Feeds an upstream's bytes to the response parser the way the HTTP client reads an answer:
// reads of a fuzzed size into a buffer, interim (1xx) heads skipped, then the body piece by
// piece until its framing or the end of the connection ends it. The first byte picks the
// read size and whether the request was HEAD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "client/response_parser.h"
#include "received_input.h"

namespace {

using stavora::client::ResponseParser;
namespace beast_http = boost::beast::http;

using stavora::fuzz::Connection;
using stavora::fuzz::require;

// Feeds what is buffered; false when the parser refused it.
bool feed(Connection& connection, ResponseParser& parser, std::size_t& used) {
  std::string_view piece;
  boost::beast::error_code ec;
  const std::string_view input = connection.buffer;
  used = parser.feed(input, piece, ec);
  if (ec && ec != beast_http::error::need_more) {
    (void)ResponseParser::head_error(ec);
    return false;
  }
  require(used <= input.size());
  require(piece.empty() || (piece.data() >= input.data() &&
                            piece.data() + piece.size() <= input.data() + used));
  connection.buffer.erase(0, used);
  return true;
}

bool read_head(Connection& connection, std::optional<ResponseParser>& parser, bool bodiless) {
  for (int interim = 0;;) {
    if (!connection.buffer.empty()) {
      std::size_t used = 0;
      if (!feed(connection, *parser, used)) return false;
      if (parser->is_header_done()) {
        const unsigned status = parser->status();
        if (status < 100 || status >= 200 || status == 101) return true;
        if (++interim > 16) return false;
        parser.emplace(bodiless);
        continue;
      }
    }
    if (!connection.read_some()) return false;
  }
}

void read_body(Connection& connection, ResponseParser& parser) {
  while (!parser.is_done()) {
    if (!connection.buffer.empty()) {
      std::size_t used = 0;
      if (!feed(connection, parser, used)) return;
      if (used > 0) continue;
    }
    if (!connection.read_some()) {
      boost::beast::error_code ec;
      parser.put_eof(ec);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bodiless = (data[0] & 1) != 0;
  const std::size_t read_size = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
  Connection connection{{}, {reinterpret_cast<const char*>(data) + 1, size - 1}, read_size};
  // Answers one after another on a kept-alive upstream connection.
  for (int response = 0; response < 8; ++response) {
    std::optional<ResponseParser> parser(std::in_place, bodiless);
    if (!read_head(connection, parser, bodiless)) break;
    for (const auto& field : parser->headers()) (void)field;
    read_body(connection, *parser);
    if (!parser->is_done() || parser->need_eof()) break;
  }
  return 0;
}
