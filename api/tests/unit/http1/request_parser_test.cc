#include "http1/request_parser.h"

#include <gtest/gtest.h>

#include "http/limits.h"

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
      // A request target holds visible ASCII only; other bytes must come escaped.
      {"UTF-8 in the target", "GET /v1/caf\xc3\xa9 HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"a byte above 0x7F in the query", "GET /v1/x?q=\x80 HTTP/1.1\r\n\r\n", HeadError::malformed},
      {"DEL in the target", "GET /v1/\x7f HTTP/1.1\r\n\r\n", HeadError::malformed},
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


// Parses the head of `request`, then feeds its body the way a connection does: the input
// grows by `step` bytes at a time, and what the parser consumes is dropped from it.
struct BodyOutcome {
  bool failed = false;
  bool done = false;
  std::string body;
  std::size_t buffered = 0;  // input held unconsumed at the end
};

BodyOutcome feed_body(std::string_view request, std::size_t step = 1) {
  http::RequestHead head;
  RequestParser parser(head);
  std::string input(request);
  HeadError error = HeadError::none;
  input.erase(0, parser.put_head(input, error));
  EXPECT_EQ(error, HeadError::none);
  BodyOutcome outcome;
  std::string buffer;
  std::size_t offered = 0;
  while (!parser.is_done()) {
    std::string_view piece;
    bool failed = false;
    const std::size_t used = parser.put_body(buffer, piece, failed);
    if (failed) {
      outcome.failed = true;
      break;
    }
    outcome.body += piece;
    buffer.erase(0, used);
    if (used == 0) {
      if (offered == input.size()) break;
      const std::size_t n = std::min(step, input.size() - offered);
      buffer.append(input, offered, n);
      offered += n;
    }
  }
  outcome.done = parser.is_done();
  outcome.buffered = buffer.size();
  return outcome;
}

constexpr std::string_view chunked_head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestParserTest, ChunkedBodiesSplitAtEveryByteAreReadWhole) {
  const std::string request = std::string(chunked_head) +
                              "3;name=value;x=\"q\"\r\nabc\r\n2\r\nde\r\n0\r\nx-trailer: t\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, request.size()}) {
    SCOPED_TRACE(step);
    const BodyOutcome outcome = feed_body(request, step);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.body, "abcde");
  }
}

TEST(RequestParserTest, MalformedChunkFramingFailsWithoutHoldingInput) {
  const std::string endless_extension = "1;a=" + std::string(1 << 20, 'a');
  const std::string endless_trailer = "0\r\nx: " + std::string(1 << 20, 'a');
  std::string many_trailer_lines = "0\r\n";
  while (many_trailer_lines.size() < (1 << 20)) many_trailer_lines += "x: y\r\n";
  std::string many_trailer_fields = "0\r\n";
  for (int i = 0; i < 97; ++i) many_trailer_fields += "x: y\r\n";
  many_trailer_fields += "\r\n";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"chunk line without an end", endless_extension},
      {"long extension on the last chunk", "0;a=" + std::string(1 << 20, 'a')},
      {"trailer section without an end", endless_trailer},
      {"trailer section of endless lines", many_trailer_lines},
      {"97 trailer fields", many_trailer_fields},
      {"bare LF line ends", "3\nabc\n0\n\n"},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n"},
      {"bare LF after the data", "3\r\nabc\n0\r\n\r\n"},
      {"bare LF in the trailers", "0\r\nx: y\n\r\n"},
      {"bare LF ending the trailers", "0\r\nx: y\r\n\n"},
      {"size that is no number", "g\r\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      if (step == 1 && c.body.size() > 300'000) continue;  // the byte-wise run is slow
      SCOPED_TRACE(step);
      const BodyOutcome outcome = feed_body(std::string(chunked_head) + c.body, step);
      EXPECT_TRUE(outcome.failed);
      EXPECT_LE(outcome.buffered, limits::max_head_bytes + step);
    }
  }
}

TEST(RequestParserTest, ChunkLinesAndTrailersUpToTheirLimitsAreAccepted) {
  const std::string extension = ";a=" + std::string(limits::max_chunk_line_bytes - 6, 'a');
  std::string trailers;
  for (std::size_t i = 0; i < limits::max_header_fields; ++i) trailers += "x-" + std::to_string(i) + ": v\r\n";
  const BodyOutcome outcome = feed_body(std::string(chunked_head) + "1" + extension + "\r\na\r\n0\r\n" +
                                        trailers + "\r\n", 1000);
  EXPECT_FALSE(outcome.failed);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.body, "a");
}

TEST(RequestParserTest, TrailerFieldsDoNotJoinTheHead) {
  http::RequestHead head;
  RequestParser parser(head);
  std::string input = std::string(chunked_head) + "0\r\nAuthorization: forged\r\n\r\n";
  HeadError error = HeadError::none;
  input.erase(0, parser.put_head(input, error));
  ASSERT_EQ(error, HeadError::none);
  std::string_view piece;
  bool failed = false;
  parser.put_body(input, piece, failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(head.headers.find("authorization"), nullptr);
}

TEST(RequestParserTest, TransferCodingsOtherThanChunkedAreNotImplemented) {
  const struct {
    const char* coding;
    HeadError error;
  } cases[] = {
      {"chunked", HeadError::none},
      {"Chunked", HeadError::none},
      {"gzip, chunked", HeadError::unsupported_coding},
      {"deflate,chunked", HeadError::unsupported_coding},
      {"x-custom , chunked", HeadError::unsupported_coding},
      {"chunked, gzip", HeadError::malformed},
      {"gzip", HeadError::malformed},
      {"chunked, chunked", HeadError::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    http::RequestHead head;
    std::size_t consumed = 0;
    const std::string request =
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: ") + c.coding + "\r\n\r\n";
    EXPECT_EQ(feed_bytewise(request, head, consumed), c.error);
  }
  // The coding list may come in several fields.
  http::RequestHead head;
  std::size_t consumed = 0;
  EXPECT_EQ(feed_bytewise("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                          head, consumed),
            HeadError::unsupported_coding);
}

}  // namespace
}  // namespace stavora::http1
