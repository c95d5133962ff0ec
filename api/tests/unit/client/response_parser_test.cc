#include "client/response_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

namespace stavora::client {
namespace {

TEST(ResponseParserTest, StatusesARelayCannotPassOnAreInvalid) {
  const struct {
    const char* status_line;
    int status;  // 0: refused as an invalid status
  } cases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1 103 Early Hints", 103},
      {"HTTP/1.1 599 Whatever", 599},
      {"HTTP/1.1 999 Top", 999},
      {"HTTP/1.1 101 Switching Protocols", 0},
      {"HTTP/1.0 101 Switching Protocols", 0},
      {"HTTP/1.1 000 Nothing", 0},
      {"HTTP/1.1 099 Low", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    ResponseParser parser(false);
    const std::string input = std::string(c.status_line) + "\r\ncontent-length: 0\r\n\r\n";
    std::string_view piece;
    boost::beast::error_code ec;
    parser.feed(input, piece, ec);
    if (c.status == 0) {
      ASSERT_TRUE(ec);
      EXPECT_EQ(display_text(ResponseParser::head_error(ec)), "invalid status provided");
    } else {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_header_done());
      EXPECT_EQ(parser.status(), static_cast<unsigned>(c.status));
    }
  }
}

}  // namespace
}  // namespace stavora::client
