#include "http1/request_parser.h"

#include <gtest/gtest.h>

namespace stavora::http1 {
namespace {

// Feeds `input` split after every byte, the way a connection sees a slow client.
HeadError feed_bytewise(std::string_view input, http::RequestHead& head, std::size_t& consumed) {
  RequestParser parser(head);
  std::string buffer;
  consumed = 0;
  for (char c : input) {
    buffer.push_back(c);
    HeadError error = HeadError::none;
    const std::size_t used = parser.put_head(buffer, error);
    buffer.erase(0, used);
    consumed += used;
    if (error != HeadError::need_more) return error;
  }
  return HeadError::need_more;
}

TEST(RequestParserTest, HeadSplitAtEveryByteIsReadWhole) {
  const std::string request = "POST /v1/a?b=c HTTP/1.1\r\nHost: x\r\nAccept: a\r\nContent-Length: 3\r\n\r\nabc";
  http::RequestHead head;
  std::size_t consumed = 0;
  EXPECT_EQ(feed_bytewise(request, head, consumed), HeadError::none);
  EXPECT_EQ(consumed, request.size() - 3);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/v1/a?b=c");
  EXPECT_EQ(head.path(), "/v1/a");
  EXPECT_EQ(head.version, 11u);
  ASSERT_NE(head.headers.find("ACCEPT"), nullptr);
  EXPECT_EQ(*head.headers.find("accept"), "a");
}

TEST(RequestParserTest, RefusedHeads) {
  std::string many_fields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 97; ++i) many_fields += "x-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  const struct {
    const char* name;
    std::string input;
    HeadError error;
  } cases[] = {
      {"97 fields", many_fields, HeadError::too_large},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadError::malformed},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", HeadError::malformed},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::malformed},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadError::malformed},
      {"coding not ending in chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::RequestHead head;
    std::size_t consumed = 0;
    EXPECT_EQ(feed_bytewise(c.input, head, consumed), c.error);
  }
}

TEST(RequestParserTest, ChunkedBodyComesOutPieceByPiece) {
  http::RequestHead head;
  RequestParser parser(head);
  std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT";
  HeadError error = HeadError::none;
  input.erase(0, parser.put_head(input, error));
  ASSERT_EQ(error, HeadError::none);
  std::string body;
  while (!parser.is_done()) {
    std::string_view piece;
    bool failed = false;
    const std::size_t used = parser.put_body(input, piece, failed);
    ASSERT_FALSE(failed);
    body += piece;
    input.erase(0, used);
  }
  EXPECT_EQ(body, "abcde");
  EXPECT_EQ(input, "NEXT");
}

}  // namespace
}  // namespace stavora::http1
