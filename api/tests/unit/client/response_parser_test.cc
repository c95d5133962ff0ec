/*
 * Checks the response parser against a table of answers and against the Beast-based reference.
 * Each table entry is read in one piece, cut in two and, when short, byte by byte, and all of
 * these must give equal results. The table and then pseudo-random, mutated answers are also run
 * through both parsers, whose records must match down to the single feed call. Apart from the
 * status test, which calls feed() directly, the tests read through run_parser, so the expected
 * values describe the parser and that driver together.
 */
#include "client/response_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "client/reference_response_parser.h"
#include "client/response_parser_run.h"

namespace stavora::client {
namespace {

namespace beast_http = boost::beast::http;
using testing::ParsedResponse;
using testing::ReferenceResponseParser;
using testing::run_parser;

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
    // A parser holds the state of one message, so each case gets its own.
    ResponseParser parser(false);
    const std::string input = std::string(c.status_line) + "\r\ncontent-length: 0\r\n\r\n";
    std::string_view piece;
    boost::beast::error_code ec;
    // One call is enough, because the input holds the entire head: the parser either completes it
    // or fails here.
    parser.feed(input, piece, ec);
    if (c.status == 0) {
      ASSERT_TRUE(ec);
      // Comparing the displayed text covers the mapping in head_error as well as the refusal
      // itself.
      EXPECT_EQ(display_text(ResponseParser::head_error(ec)), "invalid status provided");
    } else {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_header_done());
      EXPECT_EQ(parser.status(), static_cast<unsigned>(c.status));
    }
  }
}

// One upstream answer, and what reading it must give.
struct Case {
  const char* name;
  std::string input;
  // True when the answer is read as one to a HEAD request, whose length fields announce a body
  // that does not follow.
  bool bodiless;
  ParsedResponse expected;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The three helpers fill ParsedResponse by position, so a change to the order of its members must
// be made here too. The length stays apart from the body because a HEAD or 204 answer can announce
// a length and still have an empty body.
ParsedResponse ok(unsigned status, Fields headers, std::string body, bool keep_alive,
                  std::optional<std::uint64_t> length = std::nullopt) {
  return {status, std::move(headers), std::move(body), keep_alive, length, {}, false};
}
// run_parser copies the status and fields only once a head is complete, so a refused head leaves
// them at 0 and empty, with body_error false.
ParsedResponse head_refused(beast_http::error e) { return {0, {}, {}, false, {}, e, false}; }
// Here the head was complete, so its status, fields and length stay, as does the body text
// delivered before the error. keep_alive is false because run_parser asks for it only when the
// parser is done.
ParsedResponse body_refused(unsigned status, Fields headers, std::string body, beast_http::error e,
                            std::optional<std::uint64_t> length = std::nullopt) {
  return {status, std::move(headers), std::move(body), false, length, e, true};
}

// These constants are initialised in the order they are written, and the next one is built from
// this one, so it has to come first.
const std::string h11 = "HTTP/1.1 200 OK\r\n";
const std::string chunked = h11 + "Transfer-Encoding: chunked\r\n\r\n";
// Field names are expected in lower case, as the parser stores them, while values keep their
// spelling.
const Fields te_chunked = {{"transfer-encoding", "chunked"}};

// Some entries sit right at a limit. The length 18446744073709551616 is 2^64, and the chunk size
// 10000000000000000 is the same number in hex, each one more than 64 bits can hold. The fold that
// is too long joins "a", a space and 4095 times "b" into 4097 bytes. In the chunked answer with
// extensions the sizes 5, 6 and A (10) add up to the 21 bytes of body expected.
std::vector<Case> cases() {
  using E = beast_http::error;
  // Where a length and chunked coding meet, the error names the field that came second: a length
  // followed by chunked gives bad_transfer_encoding, the reverse order bad_content_length. A
  // trailer field is left out of the headers, yet "Connection: close" in one still makes
  // keep_alive false, and a length in one is an error. Without a length or a final chunked coding
  // the body runs until the connection ends, which rules out keep-alive.
  return {
      {"length", h11 + "Content-Length: 5\r\nX-A: b\r\n\r\nhello", false,
       ok(200, {{"content-length", "5"}, {"x-a", "b"}}, "hello", true, 5)},
      {"chunked with extensions and trailers",
       chunked + "5;a=b;c=\"q\\\"x\"\r\nhello\r\n6 ; d\r\n world\r\nA\r\n0123456789\r\n"
                 "0;e\r\nT: v\r\n\r\n",
       false, ok(200, te_chunked, "hello world0123456789", true)},
      {"until close", h11 + "X: y\r\n\r\nabc", false, ok(200, {{"x", "y"}}, "abc", false)},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
       ok(200, {{"content-length", "1"}}, "x", false, 1)},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       false, ok(200, {{"connection", "Keep-Alive"}, {"content-length", "0"}}, "", true, 0)},
      {"1.1 close among options", h11 + "Connection: foo, close\r\nContent-Length: 0\r\n\r\n",
       false, ok(200, {{"connection", "foo, close"}, {"content-length", "0"}}, "", false, 0)},
      {"close in a trailer", chunked + "0\r\nConnection: close\r\n\r\n", false,
       ok(200, te_chunked, "", false)},
      {"folded and trimmed values",
       h11 + "A: a\r\n  b \r\n\tc\r\nB:\r\n b\r\nC: \t x y \t\r\nD:\r\nContent-Length: 0\r\n\r\n",
       false,
       ok(200, {{"a", "a b c"}, {"b", "b"}, {"c", "x y"}, {"d", ""}, {"content-length", "0"}}, "",
          true, 0)},
      {"obs-text and tabs",
       "HTTP/1.1 200 caf\xc3\xa9\r\nX: a\tcaf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", false, ok(200, {{"x", "a\tcaf\xc3\xa9"}, {"content-length", "0"}}, "", true, 0)},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", false,
       ok(200, {{"content-length", "0"}}, "", true, 0)},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", false,
       ok(204, {{"content-length", "3"}}, "", true, 3)},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, ok(304, te_chunked, "", true)},
      {"HEAD has no body", h11 + "Content-Length: 5\r\n\r\n", true,
       ok(200, {{"content-length", "5"}}, "", true, 5)},
      {"interim answers passed over",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Hints\r\nLink: x\r\n\r\n" + h11 +
           "Content-Length: 2\r\n\r\nok",
       false, ok(200, {{"content-length", "2"}}, "ok", true, 2)},
      {"equal lengths", h11 + "Content-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok", false,
       ok(200, {{"content-length", "2, 2"}, {"content-length", "2"}}, "ok", true, 2)},
      {"chunked last", h11 + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false,
       ok(200, {{"transfer-encoding", "gzip, chunked"}}, "x", true)},
      {"chunked not last", h11 + "Transfer-Encoding: chunked, gzip\r\n\r\nab", false,
       ok(200, {{"transfer-encoding", "chunked, gzip"}}, "ab", false)},
      {"version", "HTTP/2.0 200 OK\r\n\r\n", false, head_refused(E::bad_version)},
      {"protocol name", "HTTX/1.1 200 OK\r\n\r\n", false, head_refused(E::bad_version)},
      {"no space after version", "HTTP/1.1\t200 OK\r\n\r\n", false, head_refused(E::bad_version)},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, head_refused(E::bad_status)},
      {"no space after status", "HTTP/1.1 200OK\r\n\r\n", false, head_refused(E::bad_status)},
      {"101", "HTTP/1.1 101 Switching\r\n\r\n", false, head_refused(E::bad_status)},
      {"control in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", false, head_refused(E::bad_reason)},
      {"bare LF after status", "HTTP/1.1 200 OK\nX: y\r\n\r\n", false,
       head_refused(E::bad_reason)},
      {"CR without LF", "HTTP/1.1 200 OK\rX: y\r\n\r\n", false, head_refused(E::bad_line_ending)},
      {"space in name", h11 + "Bad Name: x\r\n\r\n", false, head_refused(E::bad_field)},
      {"empty name", h11 + ": x\r\n\r\n", false, head_refused(E::bad_field)},
      {"space before colon", h11 + "X : x\r\n\r\n", false, head_refused(E::bad_field)},
      {"DEL in value", h11 + "X: a\x7f\r\n\r\n", false, head_refused(E::bad_value)},
      {"bare LF in value", h11 + "X: a\nY: b\r\n\r\n", false, head_refused(E::bad_value)},
      {"CR without LF in value", h11 + "X: a\rY: b\r\n\r\n", false,
       head_refused(E::bad_line_ending)},
      {"bare CR ends head", h11 + "X: a\r\n\rX\r\n\r\n", false, head_refused(E::bad_line_ending)},
      {"length not a number", h11 + "Content-Length: 5a\r\n\r\n", false,
       head_refused(E::bad_content_length)},
      {"length list unequal", h11 + "Content-Length: 5, 6\r\n\r\n", false,
       head_refused(E::multiple_content_length)},
      {"lengths unequal", h11 + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", false,
       head_refused(E::multiple_content_length)},
      {"length list with empty element", h11 + "Content-Length: 5,,5\r\n\r\n", false,
       head_refused(E::bad_content_length)},
      {"length overflows", h11 + "Content-Length: 18446744073709551616\r\n\r\n", false,
       head_refused(E::bad_content_length)},
      {"empty length", h11 + "Content-Length:\r\n\r\n", false,
       head_refused(E::bad_content_length)},
      {"length then chunked", h11 + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, head_refused(E::bad_transfer_encoding)},
      {"chunked then length", h11 + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n",
       false, head_refused(E::bad_content_length)},
      {"chunked twice", h11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, head_refused(E::bad_transfer_encoding)},
      {"malformed connection", h11 + "Connection: close;x\r\n\r\n", false,
       head_refused(E::bad_value)},
      {"fold too long", h11 + "X: a\r\n " + std::string(4095, 'b') + "\r\n\r\n", false,
       head_refused(E::header_limit)},
      {"head too large", h11 + "X: " + std::string(70000, 'a') + "\r\n\r\n", false,
       head_refused(E::header_limit)},
      {"head broken off", h11 + "X: y\r\n", false, head_refused(E::partial_message)},
      {"chunk size not hex", chunked + "zz\r\n", false,
       body_refused(200, te_chunked, "", E::bad_chunk)},
      {"chunk size overflows", chunked + "10000000000000000\r\n", false,
       body_refused(200, te_chunked, "", E::bad_chunk)},
      {"chunk data too long", chunked + "1\r\nxy\r\n0\r\n\r\n", false,
       body_refused(200, te_chunked, "x", E::bad_chunk)},
      {"empty extension", chunked + "1;\r\nx\r\n0\r\n\r\n", false,
       body_refused(200, te_chunked, "", E::bad_chunk_extension)},
      {"bad trailer", chunked + "1\r\nx\r\n0\r\nBad Name: x\r\n\r\n", false,
       body_refused(200, te_chunked, "x", E::bad_field)},
      {"length in trailer", chunked + "0\r\nContent-Length: 0\r\n\r\n", false,
       body_refused(200, te_chunked, "", E::bad_content_length)},
      {"chunked broken off", chunked + "5\r\nhel", false,
       body_refused(200, te_chunked, "hel", E::partial_message)},
      {"length broken off", h11 + "Content-Length: 5\r\n\r\nhel", false,
       body_refused(200, {{"content-length", "5"}}, "hel", E::partial_message, 5)},
  };
}

// Reads at most one answer and drops the record of feed calls, which depends on how the input is
// split and so could not be equal between splits.
std::vector<ParsedResponse> read_in(std::string_view input, bool bodiless,
                                    std::vector<std::size_t> reads) {
  return run_parser<ResponseParser>(input, bodiless, reads, 1).responses;
}

TEST(ResponseParserTest, ReadsEachCaseAsExpectedHoweverTheInputIsSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // No read sizes means a single read of the entire input; this result is the yardstick for
    // every split below.
    const auto whole = read_in(c.input, c.bodiless, {});
    // A refused or broken-off answer is recorded too, so there is one response in the failing
    // cases as well.
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].status, c.expected.status);
    EXPECT_EQ(whole[0].headers, c.expected.headers);
    EXPECT_EQ(whole[0].body, c.expected.body);
    EXPECT_EQ(whole[0].keep_alive, c.expected.keep_alive);
    EXPECT_EQ(whole[0].content_length, c.expected.content_length);
    EXPECT_EQ(whole[0].error.message(), c.expected.error.message());
    EXPECT_EQ(whole[0].body_error, c.expected.body_error);
    // Large inputs are split at a sample of places.
    const std::size_t step = c.input.size() < 2000 ? 1 : 997;
    for (std::size_t split = 1; split < c.input.size(); split += step) {
      // The first read takes `split` bytes. The second asks for the full size, which run_parser
      // trims to what is left.
      const auto parts = read_in(c.input, c.bodiless, {split, c.input.size()});
      ASSERT_EQ(parts, whole) << "split " << split;
    }
    // Single-byte reads put a boundary at every place in one run. Large inputs are left out
    // because an unfinished line is offered again, one byte longer, after each read.
    if (c.input.size() < 2000) {
      EXPECT_EQ(read_in(c.input, c.bodiless, {1}), whole);
    }
  }
}

// The same table, then generated answers, read with both parsers in reads of many sizes:
// every feed call must consume, produce and fail alike.
void expect_same_as_reference(const std::string& input, bool bodiless,
                              std::vector<std::size_t> reads) {
  // With the default limit of eight responses, further answers on the same connection are compared
  // as well, including whether both parsers leave the same bytes for the next one.
  const auto mine = run_parser<ResponseParser>(input, bodiless, reads);
  const auto reference = run_parser<ReferenceResponseParser>(input, bodiless, reads);
  // A failed ASSERT leaves only this helper, not the test calling it, so a caller that wants to
  // stop has to ask HasFatalFailure(). PrintToString escapes control bytes, which keeps the
  // failing input readable.
  ASSERT_EQ(mine, reference) << ::testing::PrintToString(input);
}

TEST(ResponseParserTest, MatchesTheReferenceOnTheTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Both values are tried whatever the entry itself says, since only agreement counts here and
    // not the expected result.
    for (bool bodiless : {false, true}) {
      expect_same_as_reference(c.input, bodiless, {});
      for (std::size_t size : {1, 2, 3, 5, 7, 64}) {
        // The braces make a list of one read size, which repeats until the input is used up.
        // Parentheses would instead build a vector of that many zeros.
        expect_same_as_reference(c.input, bodiless, {size});
      }
    }
  }
}

// Pieces of answers, put together at random and then mutated byte by byte.
std::string generated_answer(std::mt19937& random) {
  static const std::vector<std::string> status_lines = {
      "HTTP/1.1 200 OK\r\n", "HTTP/1.0 200 OK\r\n", "HTTP/1.1 204 No\r\n", "HTTP/1.1 304 N\r\n",
      "HTTP/1.1 100 C\r\n", "HTTP/1.1 404 \r\n", "HTTP/1.1 101 U\r\n", "HTTP/1.2 200 OK\r\n",
      "HTTP/1.1 2000 OK\r\n", "HTTP/1.1 200 OK\n"};
  // Fields are drawn with repetition, so a head can hold two lengths, or a length and chunked
  // coding, in either order.
  static const std::vector<std::string> fields = {
      "Content-Length: 5\r\n", "content-length: 0\r\n", "Content-Length: 5, 5\r\n",
      "Content-Length: 5,\r\n", "Content-Length: x\r\n", "Transfer-Encoding: chunked\r\n",
      "transfer-encoding: gzip, chunked\r\n", "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: chunked;q\r\n", "Connection: close\r\n", "Connection: keep-alive\r\n",
      "Proxy-Connection: keep-alive, x\r\n", "Connection: ,\r\n", "Connection: a b\r\n",
      "X-Fold: a\r\n b\r\n", "X-Empty:\r\n", "X-Ows: \t v \t\r\n", "X-Text: \x80\xff\r\n",
      "Upgrade: h2c\r\n", "Date: x\r\n", "Bad Name: v\r\n", "X: a\nb\r\n"};
  // The body is picked without regard to the fields, so it often disagrees with the framing.
  // Whatever is left over is then read as the start of the next answer.
  static const std::vector<std::string> bodies = {
      "hello", "", "5\r\nhello\r\n0\r\n\r\n", "1;a=\"b\\\"\"\r\nx\r\n0\r\nT: 1\r\n\r\n",
      "3 ; x = y\r\nabc\r\n0\r\n\r\n", "FFFFFFFFFFFFFFFFF\r\n", "1\r\nxy\r\n", "0\r\n\r\n",
      "a\r\n0123456789\r\n0;z\r\nConnection: close\r\n\r\n"};
  // Mutations draw on bytes that matter to the grammar, such as line ends, separators and digits,
  // so that they tend to disturb the framing and not just plain text.
  static const std::string bytes = "\r\n \t:;,\"\\=0aF\x80\x7f\x01zHT/1.";
  std::string answer;
  const int answers = 1 + static_cast<int>(random() % 3);
  for (int a = 0; a < answers; ++a) {
    answer += status_lines[random() % status_lines.size()];
    // Adds zero to four fields.
    for (unsigned f = random() % 5; f > 0; --f) answer += fields[random() % fields.size()];
    answer += "\r\n" + bodies[random() % bodies.size()];
  }
  // Up to three mutations. The check for an empty answer is needed because erasing shortens it,
  // and the modulo below must not divide by zero.
  for (unsigned m = random() % 4; m > 0 && !answer.empty(); --m) {
    const std::size_t at = random() % answer.size();
    switch (random() % 3) {
      case 0: answer[at] = bytes[random() % bytes.size()]; break;
      case 1: answer.erase(at, 1); break;
      default: answer.insert(at, 1, bytes[random() % bytes.size()]); break;
    }
  }
  // About a quarter of the answers are cut short, as by a connection that breaks off. The + 1
  // allows the full length and keeps the divisor above zero for an empty answer; the new size
  // never exceeds the old, so nothing is padded.
  if (random() % 4 == 0) answer.resize(random() % (answer.size() + 1));
  return answer;
}

TEST(ResponseParserTest, MatchesTheReferenceOnGeneratedAnswers) {
  // The fixed seed produces the same answers on every run, so a failure can be repeated. Adding or
  // removing a random() call changes all inputs after it.
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = generated_answer(random);
    const bool bodiless = random() % 4 == 0;
    expect_same_as_reference(input, bodiless, {});
    expect_same_as_reference(input, bodiless, {1});
    // The first read has 1 to 40 bytes and all later ones share a second size from the same range.
    // Elements in braces are evaluated from left to right, which keeps the two draws in a fixed
    // order.
    expect_same_as_reference(input, bodiless, {1 + random() % 40, 1 + random() % 40});
    // Without this, one disagreement could be followed by thousands of similar reports.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace stavora::client
