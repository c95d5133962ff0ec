/*
 * Pins the exact bytes of response heads and the body framing chosen with them. A table varies
 * status, request version, keep-alive and body kind, and one loop runs each row through
 * write_response_head and compares the whole head. A separate test covers a body held in memory,
 * whose length is known.
 */
#include "http1/response_head.h"

#include <gtest/gtest.h>

namespace stavora::http1 {
namespace {

// Builds a response as if passed on from upstream; by default its body is a stream, so no length
// can be taken from the body itself.
http::Response relayed(unsigned status, std::initializer_list<std::pair<const char*, const char*>> fields,
                       bool streamed = true) {
  http::Response r;
  r.status = status;
  for (auto [name, value] : fields) r.headers.add(name, value);
  if (streamed) r.body = http::StreamedBody{};
  return r;
}

struct Case {
  const char* name;
  http::Response response;
  unsigned version;
  bool keep_alive;
  std::string head;
  BodyFraming framing;
  // Separates two closes on 1.0 that otherwise have the same inputs: the head stays silent when
  // false and carries "connection: close" when true.
  bool say_close = false;
};

TEST(ResponseHeadTest, FramingAndFieldsFollowTheRequestVersionAndStatus) {
  // Field order is part of each expectation: the response's own fields, then framing, then date,
  // then connection. A relayed date keeps its earlier place and suppresses the added one. The
  // status line reads HTTP/1.1 even when the version is 10.
  Case cases[] = {
      {"stream on 1.1 is chunked; relayed framing and connection fields dropped",
       relayed(200, {{"content-length", "5"}, {"connection", "close"}, {"keep-alive", "t=5"}, {"x-a", "1"}}),
       11, true,
       "HTTP/1.1 200 OK\r\nkeep-alive: t=5\r\nx-a: 1\r\ntransfer-encoding: chunked\r\ndate: D\r\n\r\n",
       BodyFraming::chunked},
      {"stream on 1.0 is close-delimited", relayed(200, {{"transfer-encoding", "chunked"}}), 10, true,
       "HTTP/1.1 200 OK\r\ndate: D\r\n\r\n", BodyFraming::until_close},
      {"204 has no framing at all", relayed(204, {{"content-length", "0"}}), 11, true,
       "HTTP/1.1 204 No Content\r\ndate: D\r\n\r\n", BodyFraming::none},
      {"304 keeps the relayed framing fields", relayed(304, {{"content-length", "10"}}), 11, true,
       "HTTP/1.1 304 Not Modified\r\ncontent-length: 10\r\ndate: D\r\n\r\n", BodyFraming::none},
      {"upstream date wins", relayed(200, {{"date", "X"}}), 11, true,
       "HTTP/1.1 200 OK\r\ndate: X\r\ntransfer-encoding: chunked\r\n\r\n", BodyFraming::chunked},
      {"unknown status", relayed(599, {}), 11, false,
       "HTTP/1.1 599 <unknown status code>\r\ntransfer-encoding: chunked\r\ndate: D\r\nconnection: close\r\n\r\n",
       BodyFraming::chunked},
      {"empty answer", http::Response::empty(404), 11, true,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\n\r\n", BodyFraming::content_length},
      {"1.0 kept alive says so", http::Response::empty(404), 10, true,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\nconnection: keep-alive\r\n\r\n",
       BodyFraming::content_length},
      {"1.0 closed says nothing", http::Response::empty(404), 10, false,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\n\r\n",
       BodyFraming::content_length},
      {"1.0 closed by a drain says so", http::Response::empty(404), 10, false,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: D\r\nconnection: close\r\n\r\n",
       BodyFraming::content_length, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The fixed date "D" keeps the expected heads independent of the clock.
    const HeadPlan plan =
        write_response_head(out, c.response, c.version, c.keep_alive, "D", c.say_close);
    EXPECT_EQ(out, c.head);
    EXPECT_EQ(plan.framing, c.framing);
  }
}

TEST(ResponseHeadTest, KnownSizeBodyIsFramedByItsLength) {
  http::Response r;
  r.status = 500;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  // These 34 characters are where the expected content-length comes from; changing the text means
  // changing that number too.
  r.body = std::string("Timeout while waiting for response");
  std::string out;
  const HeadPlan plan = write_response_head(out, r, 11, true, "D");
  EXPECT_EQ(out,
            "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "content-length: 34\r\ndate: D\r\n\r\n");
  // The table loop compares only framing, so this is where the plan's keep_alive is checked.
  EXPECT_TRUE(plan.keep_alive);
}

}  // namespace
}  // namespace stavora::http1
