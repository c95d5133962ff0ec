/*
 * Tests the server's request parser in two ways: on literal requests whose expected outcome stands
 * beside them, and against the Beast-based reference on generated and oversized input. The first
 * tests call the parser directly, some through helpers that feed it in small steps and drop from
 * the buffer what it consumed. The later ones go through `run_requests`, which also logs the
 * calls, so two parsers can be compared call by call and not just by their results. The order of
 * calls is the same throughout: `put_head` until it answers something other than `need_more`, then
 * `put_body` until `is_done`, with unconsumed bytes offered again at the front of the next call.
 */
#include "http1/request_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "http/limits.h"
#include "http1/reference_request_parser.h"
#include "http1/request_parser_run.h"

namespace stavora::http1 {
namespace {

// Feeds `input` split after every byte, the way a connection sees a slow client.
HeadError feed_bytewise(std::string_view input, http::RequestHead& head, std::size_t& consumed) {
  // Bound to the caller's `head`, which the parser fills in, so the caller can inspect it after
  // this parser is gone.
  RequestParser parser(head);
  std::string buffer;
  consumed = 0;
  for (char c : input) {
    buffer.push_back(c);
    HeadError error = HeadError::none;
    const std::size_t used = parser.put_head(buffer, error);
    // Consumed bytes must go at once, even while the head is incomplete: the start line may be
    // taken before the fields, and offering it again would have it read as a field line.
    buffer.erase(0, used);
    consumed += used;
    // Stops at the first definite answer, so bytes of `input` after that point are never offered
    // to the parser.
    if (error != HeadError::need_more) return error;
  }
  // The input ran out with the head still undecided, which is also the answer for an empty input.
  return HeadError::need_more;
}

TEST(RequestParserTest, HeadSplitAtEveryByteIsReadWhole) {
  const std::string request = "POST /v1/a?b=c HTTP/1.1\r\nHost: x\r\nAccept: a\r\nContent-Length: 3\r\n\r\nabc";
  http::RequestHead head;
  std::size_t consumed = 0;
  EXPECT_EQ(feed_bytewise(request, head, consumed), HeadError::none);
  // The three body bytes `abc` are not counted, because the head is complete at its blank line and
  // feeding stops there.
  EXPECT_EQ(consumed, request.size() - 3);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/v1/a?b=c");
  EXPECT_EQ(head.path(), "/v1/a");
  EXPECT_EQ(head.version, 11u);
  // The name was sent as `Accept`, so finding it as `ACCEPT` and as `accept` shows that lookup
  // ignores case. The assertion guards the dereference on the next line.
  ASSERT_NE(head.headers.find("ACCEPT"), nullptr);
  EXPECT_EQ(*head.headers.find("accept"), "a");
}

TEST(RequestParserTest, RefusedHeads) {
  std::string many_fields = "GET / HTTP/1.1\r\n";
  // Gives x-0 to x-96, which is 97 fields, one more than the 96 that the table of bounds further
  // down expects to be accepted.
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
    // The refusal has to come by the last byte of the input. A parser still waiting then would
    // make the helper return `need_more`, which matches none of these cases.
    EXPECT_EQ(feed_bytewise(c.input, head, consumed), c.error);
  }
}

TEST(RequestParserTest, ChunkedBodyComesOutPieceByPiece) {
  http::RequestHead head;
  RequestParser parser(head);
  std::string input = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT";
  HeadError error = HeadError::none;
  // The call runs to its end before `erase` changes the string it was reading. What is left in
  // `input` begins with the first chunk-size line.
  input.erase(0, parser.put_head(input, error));
  ASSERT_EQ(error, HeadError::none);
  std::string body;
  // The whole body is already in `input`, so the loop reads nothing more and relies on each call
  // to consume something until the request is done.
  while (!parser.is_done()) {
    std::string_view piece;
    bool failed = false;
    const std::size_t used = parser.put_body(input, piece, failed);
    ASSERT_FALSE(failed);
    // Copied out before the erase below, because a piece may be a view into `input`, and erasing
    // would shift the bytes under it.
    body += piece;
    input.erase(0, used);
  }
  EXPECT_EQ(body, "abcde");
  // Whatever follows the blank line of the trailer section belongs to the next request on the
  // connection and must stay untouched.
  EXPECT_EQ(input, "NEXT");
}


// Parses the head of `request`, then feeds its body the way a connection does: the input
// grows by `step` bytes at a time, and what the parser consumes is dropped from it.
struct BodyOutcome {
  bool failed = false;
  // When both this and `failed` are false, the input ran out in the middle of the body.
  bool done = false;
  std::string body;
  std::size_t buffered = 0;  // input held unconsumed at the end
};

// The head is taken in a single call, which leaves just the body in `input`; `offered` counts how
// much of that has moved into `buffer`. The loop ends when the parser is done, when it fails, or
// when it consumes nothing and no input is left. `step` must be at least 1, since a step of zero
// would never move `offered` forward.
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
    // The first call offers an empty buffer, which the parser has to take as a need for more input
    // and not as a failure.
    const std::size_t used = parser.put_body(buffer, piece, failed);
    if (failed) {
      outcome.failed = true;
      break;
    }
    outcome.body += piece;
    buffer.erase(0, used);
    // More input is added only when the parser consumed nothing, so the buffer grows just while
    // the parser is waiting. That is what makes `buffered` a measure of how much input it can make
    // a connection hold.
    if (used == 0) {
      if (offered == input.size()) break;
      // The last part is cut to what remains: with a step of 7 and 10 bytes left, 7 are added and
      // then 3.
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
  // A step of 1 splits each CRLF, and the full size offers the body at once. With 7 the reads end
  // at 7, 14 and 21 bytes; the first chunk-size line is 20 bytes long, so the third read stops one
  // byte into `abc`.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, request.size()}) {
    SCOPED_TRACE(step);
    const BodyOutcome outcome = feed_body(request, step);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.body, "abcde");
  }
}

TEST(RequestParserTest, MalformedChunkFramingFailsWithoutHoldingInput) {
  // The extension is 1 MiB long and never reaches a line end, so the parser has to give up by
  // length alone.
  const std::string endless_extension = "1;a=" + std::string(1 << 20, 'a');
  const std::string endless_trailer = "0\r\nx: " + std::string(1 << 20, 'a');
  // Its lines are short and well formed but no blank line follows them, so a limit on the section
  // as a whole has to stop it, not one on a single line.
  std::string many_trailer_lines = "0\r\n";
  while (many_trailer_lines.size() < (1 << 20)) many_trailer_lines += "x: y\r\n";
  // This section is complete and only 587 bytes long, so the number of fields is what must refuse
  // it, not the size.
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
      // Only the four bodies of about 1 MiB are above this size; they run in steps of 4096 alone.
      if (step == 1 && c.body.size() > 300'000) continue;  // the byte-wise run is slow
      SCOPED_TRACE(step);
      const BodyOutcome outcome = feed_body(std::string(chunked_head) + c.body, step);
      EXPECT_TRUE(outcome.failed);
      // The read that crosses a bound can overshoot it by up to one step before the parser sees
      // it, hence the added `step`.
      EXPECT_LE(outcome.buffered, limits::max_head_bytes + step);
    }
  }
}

TEST(RequestParserTest, ChunkLinesAndTrailersUpToTheirLimitsAreAccepted) {
  // The length is chosen so that the line lands exactly on its bound, line end included: 1 for the
  // size digit, 3 for `;a=`, the bound less 6 for the filler, and 2 for CRLF.
  const std::string extension = ";a=" + std::string(limits::max_chunk_line_bytes - 6, 'a');
  std::string trailers;
  for (std::size_t i = 0; i < limits::max_header_fields; ++i) trailers += "x-" + std::to_string(i) + ": v\r\n";
  // Reads of 1000 bytes offer the long line and the trailers in parts, so the limits must also
  // hold for framing that is still incomplete when first seen.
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
  // One call has to take the last chunk and its trailer section together, since `is_done` is
  // checked right after it.
  parser.put_body(input, piece, failed);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(parser.is_done());
  // A trailer that reached the head would look like a header sent before the body, here a
  // credential, to code that reads the head later.
  EXPECT_EQ(head.headers.find("authorization"), nullptr);
}

// The final coding decides. If it is not `chunked`, the end of the body cannot be determined and
// the request is malformed; if it is, but another coding precedes it, the request is framed
// soundly and only the decoding is unsupported. Naming `chunked` twice is malformed as well.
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
  // The two fields together mean `gzip, chunked`. Judging the last field alone would wrongly give
  // a plain chunked body, so the parser has to remember codings across fields.
  EXPECT_EQ(feed_bytewise("POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
                          head, consumed),
            HeadError::unsupported_coding);
}

// How a request ends when it is read the way a connection reads it.
enum class Outcome { accepted, incomplete, too_large, malformed, unsupported_coding, body_fails };

// Lets GoogleTest print an outcome by name when a comparison fails. The names are indexed by the
// enumerator's value, so they must stay in the order of `Outcome`, and a new enumerator needs its
// name at the same position.
std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  constexpr const char* names[] = {"accepted",  "incomplete",         "too large (431)",
                                   "malformed (400)", "unsupported coding (501)", "body fails"};
  return out << names[static_cast<int>(outcome)];
}

// A sound head is not enough for `accepted`: the body must have ended too. A body that neither
// failed nor ended counts as `incomplete`, the same as a head cut short.
Outcome outcome_of(const testing::ParsedRequest& request) {
  switch (request.head) {
    case HeadError::none:
      if (request.body_failed) return Outcome::body_fails;
      return request.body_done ? Outcome::accepted : Outcome::incomplete;
    case HeadError::need_more:
      return Outcome::incomplete;
    case HeadError::too_large:
      return Outcome::too_large;
    case HeadError::unsupported_coding:
      return Outcome::unsupported_coding;
    default:
      return Outcome::malformed;
  }
}

// Returns field lines without the blank line that ends a section, which callers append. The lines
// are short, 863 bytes for 97 of them, so tests built on them reach the limit on the count and not
// the one on size.
std::string numbered_fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "x-" + std::to_string(i) + ": v\r\n";
  return fields;
}

// Every form that could let this server and another HTTP/1 parser (a back end, a cache, a
// balancer in front) disagree on where a request ends, and every bound on what a request
// can make the parser hold, read whole, byte by byte and in two parts.
TEST(RequestParserTest, RefusesEverySmugglingFormAndKeepsItsBounds) {
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The two overflow cases both use 2 to the power of 64, one more than a 64-bit count can hold:
  // 18446744073709551616 in decimal as a length, and a 1 with sixteen zeros in hexadecimal as a
  // chunk size.
  const struct {
    const char* name;
    std::string input;
    Outcome outcome;
  } cases[] = {
      // Sound forms, which must stay accepted.
      {"length", post + "Content-Length: 5\r\n\r\nhello", Outcome::accepted},
      {"equal lengths", post + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
       Outcome::accepted},
      {"chunked with extension and trailer",
       chunked + "5;a=b\r\nhello\r\n0\r\nx-t: 1\r\n\r\n", Outcome::accepted},
      // Two framings, or one framing said twice in different ways.
      {"length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::malformed},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       Outcome::malformed},
      {"lengths that differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       Outcome::malformed},
      {"a list of lengths that differ", post + "Content-Length: 5, 6\r\n\r\nhello",
       Outcome::malformed},
      {"a signed length", post + "Content-Length: +5\r\n\r\nhello", Outcome::malformed},
      {"a length that overflows", post + "Content-Length: 18446744073709551616\r\n\r\n",
       Outcome::malformed},
      {"an empty length", post + "Content-Length:\r\n\r\n", Outcome::malformed},
      // Transfer codings: only a final chunked frames a request.
      {"a coding without chunked", post + "Transfer-Encoding: gzip\r\n\r\nhello",
       Outcome::malformed},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", Outcome::malformed},
      {"chunked twice in a list", post + "Transfer-Encoding: chunked, chunked\r\n\r\n",
       Outcome::malformed},
      {"chunked in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::malformed},
      {"a look-alike of chunked", post + "Transfer-Encoding: xchunked\r\n\r\n", Outcome::malformed},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       Outcome::unsupported_coding},
      {"a coding before chunked, in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::unsupported_coding},
      // Field lines another parser may read differently.
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n", Outcome::malformed},
      {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Outcome::malformed},
      {"a folded coding", post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n",
       Outcome::malformed},
      {"a line folded with a tab", "GET / HTTP/1.1\r\nX:\r\n\tb\r\n\r\n", Outcome::malformed},
      {"a bare LF ending the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", Outcome::malformed},
      {"a bare LF ending a field", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", Outcome::malformed},
      {"a bare CR in a field", "GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n", Outcome::malformed},
      {"a bare CR ending the head", "GET / HTTP/1.1\r\nHost: x\r\n\rX\r\n\r\n",
       Outcome::malformed},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Outcome::malformed},
      {"an unknown version", "GET / HTTP/1.2\r\n\r\n", Outcome::malformed},
      {"a raw byte above 0x7F in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
       Outcome::malformed},
      // Chunk framing.
      {"a bare LF ending a chunk-size line", chunked + "3\nabc\r\n0\r\n\r\n", Outcome::body_fails},
      {"a bare CR in a chunk-size line", chunked + "3\rabc\r\n0\r\n\r\n", Outcome::body_fails},
      {"a bare LF after chunk data", chunked + "3\r\nabc\n0\r\n\r\n", Outcome::body_fails},
      {"a bare LF ending the last chunk's line", chunked + "0\n\r\n", Outcome::body_fails},
      {"a bare LF in the trailer section", chunked + "0\r\nx: y\n\r\n", Outcome::body_fails},
      {"a chunk size that overflows", chunked + "10000000000000000\r\n", Outcome::body_fails},
      {"chunk data longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", Outcome::body_fails},
      {"a chunk-size line past its bound, unended",
       chunked + "1;a=" + std::string(limits::max_chunk_line_bytes, 'a'), Outcome::body_fails},
      {"a chunk-size line past its bound, ended",
       chunked + "1;a=" + std::string(limits::max_chunk_line_bytes, 'a') + "\r\nx\r\n0\r\n\r\n",
       Outcome::body_fails},
      {"a length in the trailer section", chunked + "0\r\nContent-Length: 5\r\n\r\n",
       Outcome::body_fails},
      {"a folded trailer line", chunked + "0\r\nx: a\r\n b\r\n\r\n", Outcome::body_fails},
      {"a trailer section past the head bound",
       chunked + "0\r\nx: " + std::string(limits::max_head_bytes, 'a'), Outcome::body_fails},
      {"97 trailer fields", chunked + "0\r\n" + numbered_fields(97) + "\r\n", Outcome::body_fails},
      // Head bounds.
      {"96 fields", "GET / HTTP/1.1\r\n" + numbered_fields(96) + "\r\n", Outcome::accepted},
      {"97 fields", "GET / HTTP/1.1\r\n" + numbered_fields(97) + "\r\n", Outcome::too_large},
      {"a head past its bound, unended",
       "GET / HTTP/1.1\r\nx: " + std::string(limits::max_head_bytes, 'a'), Outcome::too_large},
      {"a head past its bound, ended",
       "GET / HTTP/1.1\r\nx: " + std::string(limits::max_head_bytes, 'a') + "\r\n\r\n",
       Outcome::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list means one read of the whole input. In the second list the first read takes
    // half; the other size is larger than what is left, and `run_requests` cuts it to the rest.
    std::vector<std::vector<std::size_t>> splits = {{}, {c.input.size() / 2, c.input.size()}};
    if (c.input.size() < 20'000) splits.push_back({1});
    for (const auto& reads : splits) {
      // Limited to one request, so that bytes left over after it are not parsed as a second one.
      const auto run = testing::run_requests<RequestParser>(c.input, reads, 1);
      ASSERT_EQ(run.requests.size(), 1u);
      EXPECT_EQ(outcome_of(run.requests[0]), c.outcome) << "reads of " << ::testing::PrintToString(reads);
    }
  }
}

// Whether a request holds a line folded onto the one before it.
bool holds_folded_line(std::string_view input) {
  // Searches the raw bytes, so body data with a line feed before a space counts too. A true result
  // therefore only permits the parsers to differ; it does not prove that a header line was folded.
  return input.find("\n ") != std::string_view::npos || input.find("\n\t") != std::string_view::npos;
}

// Reads `input` with this server's parser and with the reference, in reads of the sizes
// given: every call must consume, produce and fail alike, and every request come out the
// same. One difference is intended: a folded line is refused at the fold (also in a
// trailer section, which the reference lets through), so a head that also holds a later
// fault of another kind (a 97th field, a coding other than chunked) is refused as malformed
// where the reference names that later fault. Up to the request with the fold both agree.
void expect_same_as_reference(const std::string& input, std::vector<std::size_t> reads) {
  const auto mine = testing::run_requests<RequestParser>(input, reads);
  const auto reference = testing::run_requests<testing::ReferenceRequestParser>(input, reads);
  // This compares the logs of calls as well as the requests. The checks below are reached only
  // when something differs, and they look at requests alone.
  if (mine == reference) return;
  ASSERT_TRUE(holds_folded_line(input)) << ::testing::PrintToString(input);
  ASSERT_FALSE(mine.requests.empty());
  // The fold has to be the reason this parser stopped, so its last request must be a refused one
  // and not merely unfinished.
  ASSERT_TRUE(mine.requests.back().refused()) << ::testing::PrintToString(input);
  ASSERT_GE(reference.requests.size(), mine.requests.size()) << ::testing::PrintToString(input);
  // Leaves out the last request, the one with the fold, where the two may differ. With three
  // requests recorded, the first two are compared.
  for (std::size_t i = 0; i + 1 < mine.requests.size(); ++i) {
    ASSERT_EQ(mine.requests[i], reference.requests[i]) << ::testing::PrintToString(input);
  }
}

// Pieces of requests, put together at random and then mutated byte by byte.
std::string generated_request(std::mt19937& random) {
  static const std::vector<std::string> request_lines = {
      "GET / HTTP/1.1\r\n", "POST /v1/a?b=c HTTP/1.1\r\n", "GET /x HTTP/1.0\r\n",
      "PUT http://h/p HTTP/1.1\r\n", "PRI * HTTP/2.0\r\n", "GET /caf\xc3\xa9 HTTP/1.1\r\n",
      "GET  / HTTP/1.1\r\n", "GET / HTTP/1.1\n", "GET / HTTP/1.2\r\n", "G@T / HTTP/1.1\r\n",
      "GET / HTTP/1.1 \r\n", "GET /\x7f HTTP/1.1\r\n"};
  static const std::vector<std::string> fields = {
      "Content-Length: 5\r\n", "content-length: 0\r\n", "Content-Length: 5, 5\r\n",
      "Content-Length: 5,\r\n", "Content-Length: +5\r\n", "Transfer-Encoding: chunked\r\n",
      "transfer-encoding: gzip, chunked\r\n", "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: Chunked\r\n", "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked;q\r\n", "Connection: close\r\n", "Connection: keep-alive\r\n",
      "Proxy-Connection: keep-alive, x\r\n", "Connection: a b\r\n", "Host: x\r\n",
      "Expect: 100-continue\r\n", "X-Fold: a\r\n b\r\n", "X-Empty:\r\n", "X-Ows: \t v \t\r\n",
      "X-Text: \x80\xff\r\n", "Bad Name: v\r\n", "X: a\nb\r\n", "Accept: */*\r\n"};
  static const std::vector<std::string> bodies = {
      "hello", "", "5\r\nhello\r\n0\r\n\r\n", "1;a=\"b\\\"\"\r\nx\r\n0\r\nT: 1\r\n\r\n",
      "3 ; x = y\r\nabc\r\n0\r\n\r\n", "FFFFFFFFFFFFFFFFF\r\n", "1\r\nxy\r\n", "0\r\n\r\n",
      "3\nabc\n0\n\n", "0\r\nx: y\n\r\n", "0\r\nContent-Length: 1\r\n\r\n",
      "0\r\nX: a\r\n b\r\n\r\n", "a\r\n0123456789\r\n0;z\r\nConnection: close\r\n\r\n"};
  static const std::string bytes = "\r\n \t:;,\"\\=0aF\x80\x7f\x01zHT/1.";
  std::string request;
  // One to three requests in a row, so that bytes left by one request are read as the start of the
  // next.
  const int requests = 1 + static_cast<int>(random() % 3);
  for (int r = 0; r < requests; ++r) {
    request += request_lines[random() % request_lines.size()];
    // Zero to four fields, picked without regard to each other or to the body, so lengths, codings
    // and bodies often contradict one another. A body with no framing to announce it is then read
    // as a new request line.
    for (unsigned f = random() % 5; f > 0; --f) request += fields[random() % fields.size()];
    request += "\r\n" + bodies[random() % bodies.size()];
  }
  // Up to three mutations. Deletions can empty the string, and the check for that keeps the
  // remainder below from dividing by zero.
  for (unsigned m = random() % 4; m > 0 && !request.empty(); --m) {
    const std::size_t at = random() % request.size();
    switch (random() % 3) {
      case 0: request[at] = bytes[random() % bytes.size()]; break;
      case 1: request.erase(at, 1); break;
      // Inserts before an existing byte, so this never appends after the last one.
      default: request.insert(at, 1, bytes[random() % bytes.size()]); break;
    }
  }
  // Cuts about a quarter of the inputs short. The added 1 allows the full length as a result and
  // keeps the division valid for an empty string; the new size is never larger than the old one.
  if (random() % 4 == 0) request.resize(random() % (request.size() + 1));
  return request;
}

TEST(RequestParserTest, MatchesTheReferenceOnGeneratedRequests) {
  // The fixed seed gives the same inputs in each run, so a failure can be repeated. The read sizes
  // below come from the same generator, and adding or removing a draw changes the inputs that
  // follow.
  std::mt19937 random(20261218);
  for (int i = 0; i < 20000; ++i) {
    const std::string input = generated_request(random);
    expect_same_as_reference(input, {});
    expect_same_as_reference(input, {1});
    // The first size is used once and the second for the remaining reads, each from 1 to 40 bytes.
    expect_same_as_reference(input, {1 + random() % 40, 1 + random() % 40});
    // A failed assertion in the helper returns only from the helper, so the loop has to stop
    // itself at the first mismatch.
    if (HasFatalFailure()) return;
  }
}

TEST(RequestParserTest, MatchesTheReferenceOnLargeRequests) {
  const std::string post = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The inputs sit on both sides of each bound. The head with filler of the bound less 24 has 23
  // other bytes (16 for the request line, 3 for `x: ` and 4 for the line ends), which puts it one
  // byte under the limit. The shorter chunk-size line meets its bound exactly, and the longer one
  // passes it by 6.
  const std::string inputs[] = {
      "GET / HTTP/1.1\r\n" + numbered_fields(96) + "\r\nGET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n" + numbered_fields(97) + "\r\n",
      "GET / HTTP/1.1\r\nx: " + std::string(limits::max_head_bytes - 24, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nx: " + std::string(limits::max_head_bytes, 'a') + "\r\n\r\n",
      post + "1;a=" + std::string(limits::max_chunk_line_bytes - 6, 'a') + "\r\nx\r\n0\r\n" +
          numbered_fields(96) + "\r\n",
      post + "1;a=" + std::string(limits::max_chunk_line_bytes, 'a') + "\r\nx\r\n0\r\n\r\n",
      post + "0\r\n" + numbered_fields(97) + "\r\n",
      post + "0\r\nx: " + std::string(limits::max_head_bytes, 'a') + "\r\n\r\n",
  };
  for (const auto& input : inputs) {
    for (std::size_t read : {std::size_t{0}, std::size_t{1000}, std::size_t{4093}}) {
      SCOPED_TRACE(read);
      std::vector<std::size_t> reads;
      // Zero leaves the list empty, which stands for a single read of the whole input.
      if (read > 0) reads.push_back(read);
      const auto mine = testing::run_requests<RequestParser>(input, reads);
      const auto reference = testing::run_requests<testing::ReferenceRequestParser>(input, reads);
      // None of these inputs holds a folded line, so no difference is allowed and the records must
      // be equal. Only the first 80 bytes are printed, as the inputs are long filler after that.
      EXPECT_EQ(mine, reference) << input.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace stavora::http1
