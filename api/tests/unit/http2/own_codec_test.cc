/*
 * Plays an HTTP/2 client against the codec from make_own_codec: frames built by hand go in through
 * feed(), and the tests compare what comes out on three sides. feed() returns nothing while the
 * connection goes on and an error code once it has ended; events.take() hands over the callbacks
 * recorded since the last take, one line each; drain() hands over the frames due for the client as
 * text. The session's part is played through c.codec, either after feed() or from hooks such as
 * on_head that run inside it. Because take() and drain() empty what they return, their order
 * within a test decides which step a line is credited to.
 */
#include "http2/own_codec.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec_driver.h"
#include "http/limits.h"

namespace stavora::http2 {
namespace {

using namespace codec_testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A connection past the preface and the SETTINGS exchange.
struct Connection : CodecDriver {
  // The parameters are the payload of the client's first SETTINGS frame, so a test can set limits
  // such as the initial window before any stream exists. With none given, the protocol's defaults
  // hold, among them windows of 65,535 bytes and frames of 16,384.
  explicit Connection(std::string parameters = {}) : CodecDriver(make_own_codec) {
    feed(client_start(std::move(parameters)));
    start = drain();
    // Drops what the handshake recorded, so that exact matches in the tests see only the lines
    // they cause themselves.
    events.take();
  }
  std::vector<std::string> start;
};

std::vector<std::string> response_head = {"HEADERS 1 :status=200"};

TEST(OwnCodecTest, ExchangesSettingsAndServesARequest) {
  Connection c;
  EXPECT_THAT(c.start, ElementsAre("SETTINGS", "SETTINGS ack"));

  // Both are declared outside the hook because the codec gets a pointer to the body and pulls from
  // it in drain(), after on_head has returned.
  const std::vector<PlannedField> fields = {{":status", "200"}, {"content-type", "text/plain"}};
  PulledBody body("hello, world");
  // Submits the response while feed() is still delivering the head, so the codec must accept calls
  // from inside its own callbacks.
  c.events.on_head = [&](std::int32_t id, bool) { c.codec->submit_response(id, fields, &body); };
  EXPECT_FALSE(c.feed(headers_frame(1, get_request("/a?b"))));
  EXPECT_THAT(c.events.take(),
              ElementsAre("begin 1", "header 1 :method=GET", "header 1 :scheme=https",
                          "header 1 :authority=localhost", "header 1 :path=/a?b",
                          "head 1 end_stream"));
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1 :status=200 content-type=text/plain",
                                     "DATA 1 12 end_stream"));
  EXPECT_EQ(c.reader.body(1), "hello, world");
  // The request came with END_STREAM, so sending the end of the response closes the stream in both
  // directions: "sent" first, then "close".
  EXPECT_THAT(c.events.take(), ElementsAre("sent 1", "close 1"));

  // The encoder's table carries over: the second head decodes the same.
  c.events.on_head = [&](std::int32_t id, bool) { c.codec->submit_response(id, fields, nullptr); };
  // With a null body there is no DATA frame to carry the end, so END_STREAM goes on the HEADERS
  // frame itself.
  c.feed(headers_frame(3, get_request()));
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 3 end_stream :status=200 content-type=text/plain"));
  EXPECT_FALSE(c.codec->finished());
}

TEST(OwnCodecTest, RequestBodyFlowsUnderTheWindowsAndUpdatesThemInBatches) {
  Connection c;
  Fields post = get_request();
  // Relies on get_request() putting :method first.
  post[0].second = "POST";
  post.emplace_back("content-length", "40000");
  c.feed(headers_frame(1, post, flag::end_headers));
  std::string body;
  // A varying pattern instead of one repeated letter, so that a piece lost or put in the wrong
  // order changes the text compared below.
  for (std::size_t i = 0; i < 40000; ++i) body += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  // Padded: the padding counts against the windows and is given back by the engine.
  const std::string padded = std::string(1, '\x09') + body.substr(0, 1000) + std::string(9, '\0');
  // The pieces are 1,000, 16,384, 16,384 and 6,232 bytes, 40,000 together as content-length
  // announces. The padding is not part of that sum, but it does count for flow control: the length
  // byte and 9 zeros make the total 40,010.
  c.feed(frame(0x0, flag::padded, 1, padded) + data_frame(1, body.substr(1000, 16384)) +
         data_frame(1, body.substr(17384, 16384)) + data_frame(1, body.substr(33768), true));
  // One "begin", five header lines and "head" fill indexes 0 to 6. The data of the four frames
  // shows up as one line at index 7, which is why nine lines are expected.
  std::vector<std::string> lines = c.events.take();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[7], "data 1 " + body);
  EXPECT_EQ(lines[8], "end 1");

  // Nothing is due until the session has used half a window (the padding counts as used).
  EXPECT_THAT(c.drain(), ElementsAre());
  // 30,000 consumed plus 10 of padding is 30,010, still below half a window (32,767), so no update
  // is due yet.
  c.codec->consume(1, 30000);
  EXPECT_THAT(c.drain(), ElementsAre());
  // The stream has ended: only the connection's window is given back.
  c.codec->consume(1, 10000);
  // 30,000 + 10,000 + 10 of padding: the update returns the whole amount gathered so far, not just
  // the last step.
  EXPECT_THAT(c.drain(), ElementsAre("WINDOW_UPDATE 0 40010"));
  // More than arrived gives nothing more.
  c.codec->consume_connection(30000);
  // All 40,010 bytes received have been given back already. Crediting more would let the client's
  // window grow past what the codec agreed to take.
  EXPECT_THAT(c.drain(), ElementsAre());
}

TEST(OwnCodecTest, StreamWindowUpdatesWhileTheBodyGoesOn) {
  Connection c;
  c.feed(headers_frame(1, get_request(), flag::end_headers));
  c.feed(data_frame(1, std::string(16384, 'x')) + data_frame(1, std::string(16384, 'y')));
  // 32,767 is half of 65,535 rounded down, enough to make an update due. The 32,768 bytes received
  // leave room for 32,767 more, so without the updates the next two full frames would go over the
  // window by one byte.
  c.codec->consume(1, 32767);
  EXPECT_THAT(c.drain(), ElementsAre("WINDOW_UPDATE 0 32767", "WINDOW_UPDATE 1 32767"));
  // The windows have room again.
  EXPECT_FALSE(c.feed(data_frame(1, std::string(16384, 'z')) + data_frame(1, std::string(16384, 'z'))));
}

struct MalformedCase {
  const char* what;
  Fields fields;
  // The default makes the head the whole request. That is what turns "content-length: 5" into a
  // contradiction as soon as the head is read.
  std::uint8_t flags = flag::end_headers | flag::end_stream;
};

TEST(OwnCodecTest, MalformedRequestsAreResetAndNeverPassedOn) {
  // Takes the fields by value, so the shared request stays as it was and calls can be nested, as
  // the case with two content-lengths does.
  const auto with = [](Fields fields, std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return fields;
  };
  const Fields get = get_request();
  // Cases built with with() add one bad field to a good request; the others spell out the head
  // because something is left out, changed or out of order. The NUL value is given its length of
  // 3, since a plain literal would end at the "a".
  const std::vector<MalformedCase> cases = {
      {"upper-case name", with(get, "Accept", "x")},
      {"name with a space", with(get, "a b", "x")},
      {"name with a colon", with(get, "a:b", "x")},
      {"empty name", with(get, "", "x")},
      {"value with CR", with(get, "accept", "a\rb")},
      {"value with LF", with(get, "accept", "a\nb")},
      {"value with NUL", with(get, "accept", std::string("a\0b", 3))},
      {"value with a control byte", with(get, "accept", "a\x01")},
      {"value with a leading space", with(get, "accept", " x")},
      {"value with a trailing tab", with(get, "accept", "x\t")},
      {"no :method", {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}},
      {"no :scheme", {{":method", "GET"}, {":authority", "a"}, {":path", "/"}}},
      {"no :path", {{":method", "GET"}, {":authority", "a"}, {":scheme", "https"}}},
      {"no :authority and no host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}},
      {":path not in origin form", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "p"}}},
      {"* for GET", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "*"}}},
      {"unknown pseudo-header", with(get, ":protocol", "websocket")},
      {"response pseudo-header", with(get, ":status", "200")},
      {"duplicate :method", with(get, ":method", "GET")},
      {"pseudo-header after a field",
       {{":method", "GET"}, {":scheme", "https"}, {"accept", "x"}, {":path", "/"}, {":authority", "a"}}},
      {"method not a token", {{":method", "G T"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}},
      {"connection", with(get, "connection", "close")},
      {"keep-alive", with(get, "keep-alive", "5")},
      {"transfer-encoding", with(get, "transfer-encoding", "chunked")},
      {"upgrade", with(get, "upgrade", "h2c")},
      {"proxy-connection", with(get, "proxy-connection", "close")},
      {"te other than trailers", with(get, "te", "gzip")},
      {"content-length not digits", with(get, "content-length", "1x")},
      {"content-length signed", with(get, "content-length", "+1")},
      {"two content-lengths", with(with(get, "content-length", "0"), "content-length", "0")},
      {"content-length with no body", with(get, "content-length", "5")},
      {"CONNECT with :path",
       {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}}},
      {"CONNECT without :authority", {{":method", "CONNECT"}}},
      {"authority with a space", with(get, "host", "a b")},
  };
  for (const MalformedCase& test : cases) {
    SCOPED_TRACE(test.what);
    Connection c;
    EXPECT_FALSE(c.feed(headers_frame(1, test.fields, test.flags)));
    // A malformed request costs its stream and not the connection: feed() reports no error, and a
    // single RST_STREAM goes out.
    EXPECT_THAT(c.drain(), ElementsAre("RST_STREAM 1 PROTOCOL_ERROR"));
    const std::vector<std::string> lines = c.events.take();
    // The head line has two forms, with and without end_stream, and neither may appear.
    EXPECT_THAT(lines, Not(Contains("head 1"))) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Not(Contains("head 1 end_stream")));
    // The session may already have heard of the stream through "begin" before the bad field was
    // reached, so it must also be told of the reset and the close to let go of what it holds.
    // Header lines that came before the bad field are allowed, hence a superset.
    EXPECT_THAT(lines, IsSupersetOf({"begin 1", "reset_sent 1", "close 1"}));
    // The connection goes on, its HPACK state in step.
    EXPECT_FALSE(c.feed(headers_frame(3, get_request())));
    EXPECT_THAT(c.events.take(), Contains("head 3 end_stream"));
  }
}

TEST(OwnCodecTest, AcceptsTheRequestFormsThatAreAllowed) {
  // These sit just inside the rules tested above: CONNECT has neither :scheme nor :path, "*" goes
  // with OPTIONS, host can stand in for :authority, and "Trailers" matches whatever its case. A
  // content-length of 0 agrees with END_STREAM, and an empty value, bytes above 0x7f and a tab
  // inside a value are legal.
  const std::vector<Fields> cases = {
      {{":method", "CONNECT"}, {":authority", "example.com:443"}},
      {{":method", "OPTIONS"}, {":scheme", "https"}, {":authority", "a"}, {":path", "*"}},
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "a:80"}, {"te", "Trailers"}},
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"content-length", "0"},
       {"x-empty", ""}, {"x-obs", "caf\xc3\xa9"}, {"x-tab", "a\tb"}},
  };
  for (const Fields& fields : cases) {
    Connection c;
    c.feed(headers_frame(1, fields));
    EXPECT_THAT(c.events.take(), Contains("head 1 end_stream"));
    EXPECT_THAT(c.drain(), ElementsAre());
  }
}

TEST(OwnCodecTest, ContentLengthMustMatchTheData) {
  Fields post = get_request();
  post.emplace_back("content-length", "4");
  {
    Connection c;  // more than announced
    // Five bytes against four announced: refused when the DATA frame arrives, without waiting for
    // the end, and the frame's bytes are not passed on.
    c.feed(headers_frame(1, post, flag::end_headers) + data_frame(1, "abcde"));
    EXPECT_THAT(c.drain(), ElementsAre("RST_STREAM 1 PROTOCOL_ERROR"));
    EXPECT_THAT(c.events.take(), Not(Contains("data 1 abcde")));
  }
  {
    Connection c;  // less
    // Too few bytes can be seen only at END_STREAM. "abc" may have reached the session by then, so
    // the check is that the body is not reported as ended.
    c.feed(headers_frame(1, post, flag::end_headers) + data_frame(1, "abc", true));
    EXPECT_THAT(c.drain(), ElementsAre("RST_STREAM 1 PROTOCOL_ERROR"));
    EXPECT_THAT(c.events.take(), Not(Contains("end 1")));
  }
  {
    Connection c;  // as announced, with trailers whose fields are not passed on
    // The trailers carry END_STREAM through the default flags of headers_frame(), so it is they
    // that produce "end 1". The x-checksum field leaves no line.
    c.feed(headers_frame(1, post, flag::end_headers) + data_frame(1, "abcd") +
           headers_frame(1, {{"x-checksum", "1"}}));
    EXPECT_THAT(c.events.take(), ElementsAre("begin 1", "header 1 :method=GET",
                                             "header 1 :scheme=https",
                                             "header 1 :authority=localhost", "header 1 :path=/",
                                             "header 1 content-length=4", "head 1", "data 1 abcd",
                                             "end 1"));
    EXPECT_THAT(c.drain(), ElementsAre());
  }
  {
    Connection c;  // trailers that do not end the stream
    // A second HEADERS frame on an open request can only be trailers, and trailers must end the
    // stream.
    c.feed(headers_frame(1, get_request(), flag::end_headers) +
           headers_frame(1, {{"x-a", "1"}}, flag::end_headers));
    EXPECT_THAT(c.drain(), ElementsAre("RST_STREAM 1 PROTOCOL_ERROR"));
  }
}

struct ConnectionErrorCase {
  const char* what;
  std::string input;  // after the preface and SETTINGS
  ErrorCode expected;
};

TEST(OwnCodecTest, ConnectionErrorsEndWithGoaway) {
  const std::string open1 = headers_frame(1, get_request(), flag::end_headers);
  // Closed both ways only with the help of the loop below: on_head submits a response and drain()
  // sends it before the next frame is fed.
  const std::string closed1 = headers_frame(1, get_request());  // the session answers at once
  // The block is complete in the HEADERS frame but END_HEADERS is not set. The loop, with <=, adds
  // one empty CONTINUATION more than the limit, so it is their number and not their size that ends
  // the connection.
  std::string too_many_continuations = frame(0x1, 0, 1, block_of(get_request()));
  for (std::size_t i = 0; i <= limits::http2_max_continuations; ++i) {
    too_many_continuations += frame(0x9, 0, 1, "");
  }
  std::string data_past_window = open1;
  // Four times 16,384 is 65,536, one byte past the 65,535 the client may send. Nothing here is
  // consumed, so no room is given back meanwhile.
  for (int i = 0; i < 4; ++i) data_past_window += data_frame(1, std::string(16384, 'd'));
  // The same frame gets a different code by the state of its stream: protocol_error when idle,
  // stream_closed when it has ended. For the initial window, the update first lifts stream 1 to
  // exactly 2^31-1 (65,535 + 0x7fffffff - 65,535); raising the setting from 65,535 to 65,536 then
  // adds the one byte that overflows it.
  const std::vector<ConnectionErrorCase> cases = {
      {"DATA on an idle stream", data_frame(1, "x"), ErrorCode::protocol_error},
      {"DATA on an even stream", open1 + data_frame(2, "x"), ErrorCode::protocol_error},
      {"HEADERS below the highest stream",
       headers_frame(5, get_request()) + headers_frame(3, get_request()),
       ErrorCode::protocol_error},
      {"DATA on a stream closed both ways", closed1 + data_frame(1, "x"),
       ErrorCode::stream_closed},
      {"HEADERS on a stream closed both ways", closed1 + headers_frame(1, get_request()),
       ErrorCode::stream_closed},
      {"DATA after END_STREAM, before the response", open1 + data_frame(1, "x", true) + data_frame(1, "y"),
       ErrorCode::stream_closed},
      {"HEADERS after END_STREAM, before the response",
       open1 + data_frame(1, "", true) + headers_frame(1, {{"x-a", "b"}}), ErrorCode::stream_closed},
      {"DATA after the client reset the stream",
       open1 + rst_stream_frame(1, 8) + data_frame(1, "x"), ErrorCode::stream_closed},
      {"RST_STREAM on an idle stream", rst_stream_frame(1, 8), ErrorCode::protocol_error},
      {"WINDOW_UPDATE on an idle stream", window_update_frame(3, 1), ErrorCode::protocol_error},
      {"connection window past 2^31-1", window_update_frame(0, 0x7fffffff),
       ErrorCode::flow_control_error},
      {"connection window update of 0", window_update_frame(0, 0), ErrorCode::protocol_error},
      {"initial window past 2^31-1 on an open stream",
       open1 + window_update_frame(1, 0x7fffffff - 65535) +
           settings_frame(setting(SettingId::initial_window_size, 65536)),
       ErrorCode::flow_control_error},
      {"DATA past the connection window", data_past_window + data_frame(1, "x"),
       ErrorCode::flow_control_error},
      {"PUSH_PROMISE", frame(0x5, flag::end_headers, 1, u32(2)), ErrorCode::protocol_error},
      {"a broken HPACK block", frame(0x1, flag::end_headers, 1, "\xff\xff\xff\xff\xff\xff\xff"),
       ErrorCode::compression_error},
      {"HEADERS interrupted by another frame",
       frame(0x1, 0, 1, block_of(get_request())) + ping_frame(), ErrorCode::protocol_error},
      {"too many CONTINUATION frames", too_many_continuations, ErrorCode::enhance_your_calm},
  };
  for (const ConnectionErrorCase& test : cases) {
    SCOPED_TRACE(test.what);
    Connection c;
    // Answers only requests that are complete, so streams opened by open1 stay open for the frames
    // that follow.
    c.events.on_head = [&](std::int32_t id, bool end_stream) {
      if (end_stream) c.codec->submit_response(id, {}, nullptr);
    };
    // Fed one frame at a time with the output taken in between, as a session runs.
    std::optional<std::uint32_t> result;
    std::string_view input = test.input;
    while (!input.empty() && !result) {
      // The first three bytes of a frame are its payload length, high byte first: 00 40 00 is 0x40
      // << 8 = 16,384, to which the frame head is added. The casts to uint8_t matter because a
      // plain char of 0x80 or more may be negative and would spoil the sum.
      const std::size_t size = frame_head_size + ((std::uint8_t(input[0]) << 16) |
                                                  (std::uint8_t(input[1]) << 8) | std::uint8_t(input[2]));
      result = c.feed(input.substr(0, size));
      // substr() stops at the end of the input by itself, but remove_prefix() must not be asked
      // for more than is left.
      input.remove_prefix(std::min(size, input.size()));
      // Sends the response queued by on_head. Without this step the stream would still be open on
      // the server's side, and the cases that start from closed1 would test another state.
      if (!result) c.drain();
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, static_cast<std::uint32_t>(test.expected));
    c.codec->terminate(*result);
    const std::vector<std::string> out = c.drain();
    ASSERT_FALSE(out.empty());
    EXPECT_THAT(out.back(), ::testing::StartsWith("GOAWAY"));
    EXPECT_THAT(out.back(), ::testing::EndsWith(error_name(*result)));
    // An error finishes the connection once its GOAWAY is taken, even if streams were still open.
    EXPECT_TRUE(c.codec->finished());
    // Nothing more is read.
    EXPECT_EQ(c.feed(headers_frame(101, get_request())), result);
  }
}

TEST(OwnCodecTest, ThePrefaceAndFirstSettingsComeFirst) {
  // A request in HTTP/1.1, then a correct preface followed by the wrong first frame: a PING, and a
  // SETTINGS that is only an acknowledgement.
  for (const std::string& start :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(client_preface) + ping_frame(),
        std::string(client_preface) + frame(0x4, flag::ack, 0, "")}) {
    // Uses the bare driver, since Connection would already have sent a correct start.
    CodecDriver c(make_own_codec);
    EXPECT_EQ(c.feed(start), static_cast<std::uint32_t>(ErrorCode::protocol_error));
  }
}

struct StreamErrorCase {
  const char* what;
  std::string input;  // after stream 1 is opened without END_STREAM
  std::string expected;
};

TEST(OwnCodecTest, StreamErrorsResetOnlyTheirStream) {
  // The increment that ends the connection on stream 0 costs just the one stream here. In the last
  // case the payload is the dependency (stream 5, the frame's own), a weight byte and then the
  // header block.
  const std::vector<StreamErrorCase> cases = {
      {"stream window past 2^31-1", window_update_frame(1, 0x7fffffff),
       "RST_STREAM 1 FLOW_CONTROL_ERROR"},
      {"stream window update of 0", window_update_frame(1, 0), "RST_STREAM 1 PROTOCOL_ERROR"},
      {"PRIORITY on itself", priority_frame(1, 1), "RST_STREAM 1 PROTOCOL_ERROR"},
      {"PRIORITY on an idle stream on itself", priority_frame(7, 7),
       "RST_STREAM 7 PROTOCOL_ERROR"},
      {"HEADERS depending on itself",
       frame(0x1, flag::end_headers | flag::end_stream | flag::priority, 5,
             u32(5) + "\x0f" + block_of(get_request())),
       "RST_STREAM 5 PROTOCOL_ERROR"},
  };
  for (const StreamErrorCase& test : cases) {
    SCOPED_TRACE(test.what);
    Connection c;
    c.feed(headers_frame(1, get_request(), flag::end_headers));
    EXPECT_FALSE(c.feed(test.input));
    // Exactly one frame: neither a GOAWAY nor a reset of another stream.
    EXPECT_THAT(c.drain(), ElementsAre(test.expected));
    // A refused HEADERS frame begins no request; HPACK stays in step and later streams are
    // served.
    EXPECT_THAT(c.events.take(), Not(Contains("begin 5")));
    // Stream 9 is above the ids used in the cases, up to 7; a lower new id could be refused for
    // its order alone.
    EXPECT_FALSE(c.feed(headers_frame(9, get_request("/next"))));
    EXPECT_THAT(c.events.take(), Contains("head 9 end_stream"));
  }
}

TEST(OwnCodecTest, FramesOnStreamsWeResetAreIgnored) {
  Connection c;
  // Resets the stream from inside the head event, while feed() is still working on that stream.
  c.events.on_head = [&](std::int32_t id, bool) { c.codec->submit_reset(id, 7); };
  c.feed(headers_frame(1, get_request(), flag::end_headers));
  EXPECT_THAT(c.drain(), ElementsAre("RST_STREAM 1 REFUSED_STREAM"));
  EXPECT_THAT(c.events.take(), ElementsAre("begin 1", "header 1 :method=GET",
                                           "header 1 :scheme=https",
                                           "header 1 :authority=localhost", "header 1 :path=/",
                                           "head 1", "reset_sent 1", "close 1"));
  // Data in flight: dropped, and its room in the connection window given back.
  for (int i = 0; i < 6; ++i) {
    // Six frames make 96,000 bytes. The window of 65,535 would be overrun by the fifth (80,000),
    // so the loop passes only if the dropped bytes are credited back.
    EXPECT_FALSE(c.feed(data_frame(1, std::string(16000, 'x'))));
    c.drain();
  }
  // After a reset by the client, late DATA is a connection error; after a reset by the server it
  // is not, because the client may have sent these frames before it saw the RST_STREAM.
  EXPECT_FALSE(c.feed(headers_frame(1, {{"x-trailer", "1"}}) + priority_frame(1, 3) +
                      window_update_frame(1, 5) + rst_stream_frame(1, 0)));
  EXPECT_THAT(c.events.take(), ElementsAre());
}

TEST(OwnCodecTest, ResponsesShareTheWindowsFairly) {
  Connection c;
  PulledBody one(std::string(80000, '1'));
  PulledBody three(std::string(80000, '3'));
  c.feed(headers_frame(1, get_request()) + headers_frame(3, get_request()));
  c.codec->submit_response(1, {}, &one);
  c.codec->submit_response(3, {}, &three);
  // Two heads, then DATA by turns until the connection window (65,535) is spent.
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1", "HEADERS 3", "DATA 1 16384", "DATA 3 16384",
                                     "DATA 1 16384", "DATA 3 16383"));
  // Both bodies have bytes left, but the heads and the spent window leave nothing to send.
  EXPECT_THAT(c.drain(), ElementsAre());
  c.feed(window_update_frame(0, 100000));
  // Stream 1 has sent 32,768 bytes and stream 3 32,767, so their own windows still hold 32,767 and
  // 32,768. That gives the short 16,383 to stream 1 this time. The connection keeps 34,465 of its
  // 100,000.
  EXPECT_THAT(c.drain(), ElementsAre("DATA 1 16384", "DATA 3 16384", "DATA 1 16383", "DATA 3 16384"));
  // Both streams' own windows are now spent.
  c.feed(window_update_frame(3, 1000));
  EXPECT_THAT(c.drain(), ElementsAre("DATA 3 1000"));
  c.feed(window_update_frame(1, 1000) + window_update_frame(3, 1000));
  EXPECT_THAT(c.drain(), ElementsAre("DATA 1 1000", "DATA 3 1000"));
}

TEST(OwnCodecTest, FollowsTheClientsSettings) {
  Connection c(setting(SettingId::initial_window_size, 10) +
               setting(SettingId::max_frame_size, 20000));
  std::string large(50000, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  PulledBody body(large);
  c.feed(headers_frame(1, get_request()));
  c.codec->submit_response(1, {}, &body);
  // The client's window of 10 cuts the first DATA frame, although the connection has far more
  // room.
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1", "DATA 1 10"));
  // A larger initial window applies to open streams; frames go up to the client's maximum.
  c.feed(settings_frame(setting(SettingId::initial_window_size, 60010)));
  // The change of the setting, 60,010 - 10 = 60,000, is added to the spent window. The remaining
  // 49,990 bytes then go as 20,000 + 20,000 + 9,990, the acknowledgement ahead of them.
  EXPECT_THAT(c.drain(), ElementsAre("SETTINGS ack", "DATA 1 20000", "DATA 1 20000",
                                     "DATA 1 9990 end_stream"));
  EXPECT_EQ(c.reader.body(1), large);
  EXPECT_THAT(c.events.take(), IsSupersetOf({"settings", "sent 1", "close 1"}));

  // A lower one holds data back until the client gives room.
  PulledBody second("abc");
  // Stream 3 opens before the new setting is read, so its window is lowered to 0 while it is open.
  c.feed(headers_frame(3, get_request()) + settings_frame(setting(SettingId::initial_window_size, 0)));
  c.codec->submit_response(3, {}, &second);
  // Flow control applies to DATA alone, so the head goes out even with no window.
  EXPECT_THAT(c.drain(), ElementsAre("SETTINGS ack", "HEADERS 3"));
  c.feed(window_update_frame(3, 3));
  EXPECT_THAT(c.drain(), ElementsAre("DATA 3 3 end_stream"));
}

TEST(OwnCodecTest, LargeHeadsGoInContinuationFrames) {
  Connection c;
  const std::string big(40000, 'v');
  const std::vector<PlannedField> fields = {{":status", "200"}, {"x-big", big}};
  c.feed(headers_frame(1, get_request()));
  c.codec->submit_response(1, fields, nullptr);
  // A value of 40,000 bytes does not fit in two frames of 16,384: one HEADERS and two CONTINUATION
  // frames carry it.
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1 end_stream frames=3 :status=200 x-big=" + big));

  // Past the bound the head is not sent and the session is told.
  const std::string huge(limits::http2_max_response_field_block, 'h');
  const std::vector<PlannedField> too_large = {{":status", "200"}, {"x-huge", huge}};
  c.feed(headers_frame(3, get_request()));
  c.events.take();
  c.codec->submit_response(3, too_large, nullptr);
  EXPECT_THAT(c.drain(), ElementsAre());
  // Neither a part of the head nor a reset goes out; what becomes of the stream is left to the
  // session.
  EXPECT_THAT(c.events.take(), ElementsAre("head_not_sent 3"));
}

TEST(OwnCodecTest, DeferredDataWaitsForResume) {
  Connection c;
  // The false says that more is to come, so running dry after 6 bytes defers the stream instead of
  // ending it.
  PulledBody body("first ", false);
  c.feed(headers_frame(1, get_request()));
  c.codec->submit_response(1, {}, &body);
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1", "DATA 1 6"));
  EXPECT_THAT(c.drain(), ElementsAre());
  body.append("second", true);
  EXPECT_THAT(c.drain(), ElementsAre());  // not pulled before resume_data()
  // Appending to the body does not wake the stream; whoever adds data to a deferred body has to
  // call this too.
  c.codec->resume_data(1);
  EXPECT_THAT(c.drain(), ElementsAre("DATA 1 6 end_stream"));
  EXPECT_EQ(c.reader.body(1), "first second");
}

TEST(OwnCodecTest, AnswersPingsAndTellsOfAnswers) {
  Connection c;
  // The two PINGs take different ways: the client's own is answered with the same 8 bytes and
  // raises no event, while the acknowledgement is reported to the session and not answered.
  c.feed(ping_frame("abcdefgh") + ping_frame("ours1234", true));
  EXPECT_THAT(c.events.take(), ElementsAre("ping_ack ours1234"));
  const std::array<std::uint8_t, 8> payload = {'k', 'e', 'e', 'p', 0x41, 0x42, 0x43, 0x44};
  EXPECT_TRUE(c.codec->submit_ping(payload));
  EXPECT_THAT(c.drain(), ElementsAre("PING ack abcdefgh", "PING keepABCD"));
}

TEST(OwnCodecTest, ShutsDownInTwoSteps) {
  Connection c;
  c.feed(headers_frame(1, get_request()) + headers_frame(3, get_request(), flag::end_headers));
  // The first GOAWAY names the highest possible stream id, so requests already on their way are
  // still accepted, as stream 5 is below. The final one then names the last stream really begun.
  EXPECT_TRUE(c.codec->submit_shutdown_notice());
  EXPECT_THAT(c.drain(), ElementsAre("GOAWAY last=2147483647 NO_ERROR"));
  c.feed(headers_frame(5, get_request()));
  EXPECT_TRUE(c.codec->submit_final_goaway());
  EXPECT_THAT(c.drain(), ElementsAre("GOAWAY last=5 NO_ERROR"));
  c.events.take();
  // Streams past the last one are not begun; those before it finish.
  c.feed(headers_frame(7, get_request()) + data_frame(7, "ignored"));
  EXPECT_THAT(c.events.take(), ElementsAre());
  for (const std::int32_t id : {1, 3, 5}) c.codec->submit_response(id, {}, nullptr);
  // Stream 3 was opened without END_STREAM, so its response alone does not close it. This empty
  // DATA frame does, and only then can the connection be finished.
  c.feed(data_frame(3, "", true));
  c.drain();
  EXPECT_TRUE(c.codec->finished());
}

TEST(OwnCodecTest, AfterTheClientsGoawayNoStreamBegins) {
  Connection c;
  // The GOAWAY payload is a last stream id and an error code, both 0 here. Stream 1 came before it
  // and goes on; stream 3 came after it and is not begun.
  c.feed(headers_frame(1, get_request()) + frame(0x7, 0, 0, u32(0) + u32(0)) +
         headers_frame(3, get_request()));
  EXPECT_THAT(c.events.take(), Not(Contains("begin 3")));
  EXPECT_FALSE(c.codec->finished());
  c.codec->submit_response(1, {}, nullptr);
  c.drain();
  EXPECT_TRUE(c.codec->finished());
}

TEST(OwnCodecTest, RapidResetEndsTheConnection) {
  Connection c;
  std::optional<std::uint32_t> result;
  std::size_t taken = 0;
  // A second passing meanwhile refills a few.
  for (std::uint32_t id = 1; !result && taken < 2 * limits::http2_reset_burst; id += 2) {
    // Opens a stream and resets it at once. Few streams are open at any moment, so a limit on open
    // streams would not catch this; the resets themselves must be counted.
    result = c.feed(headers_frame(id, get_request(), flag::end_headers) + rst_stream_frame(id, 8));
    if (!result) ++taken;
  }
  EXPECT_EQ(result, static_cast<std::uint32_t>(ErrorCode::enhance_your_calm));
  // A full burst has to be allowed. The upper bound leaves room for five seconds of refill, so
  // that a slow run does not fail the test.
  EXPECT_GE(taken, limits::http2_reset_burst);
  EXPECT_LE(taken, limits::http2_reset_burst + 5 * limits::http2_resets_per_second);
}

TEST(OwnCodecTest, FloodsOfFramesThatDoNothingEndTheConnection) {
  const std::vector<std::pair<const char*, std::string>> floods = {
      {"PING", ping_frame()},
      {"PING ack", ping_frame("12345678", true)},
      {"SETTINGS", settings_frame()},
      {"PRIORITY", priority_frame(3, 1)},
      {"WINDOW_UPDATE", window_update_frame(0, 1)},
      {"empty DATA", data_frame(1, "")},
      {"unknown frame", frame(0xee, 0, 0, "xyz")},
  };
  for (const auto& [what, flood_frame] : floods) {
    SCOPED_TRACE(what);
    Connection c;
    // Stream 1 is left open so that the empty DATA frames are legal and only their number counts
    // against the client.
    c.feed(headers_frame(1, get_request(), flag::end_headers));
    std::optional<std::uint32_t> result;
    std::size_t sent = 0;
    // The answers are taken as they come: only the count ends it.
    while (!result && sent <= limits::http2_max_frames_without_progress + 1) {
      result = c.feed(flood_frame);
      ++sent;
      c.drain();
    }
    EXPECT_EQ(result, static_cast<std::uint32_t>(ErrorCode::enhance_your_calm));
    // The limit itself is still accepted; the first frame beyond it ends the connection.
    EXPECT_EQ(sent, limits::http2_max_frames_without_progress + 1);
  }
  // Progress starts the count again.
  Connection c;
  c.feed(headers_frame(1, get_request(), flag::end_headers));
  for (int round = 0; round < 3; ++round) {
    // Goes exactly up to the limit in each round, so the next round can pass only if the one byte
    // of DATA has set the count back to zero.
    for (std::size_t i = 0; i < limits::http2_max_frames_without_progress; ++i) {
      ASSERT_FALSE(c.feed(ping_frame()));
    }
    ASSERT_FALSE(c.feed(data_frame(1, "x")));
    c.codec->consume(1, 1);
    // Takes the PING answers out as well, because their queue has a bound of its own.
    c.drain();
  }
}

TEST(OwnCodecTest, WindowUpdatesForDataThatWaitsAreNotAFlood) {
  // A slow reader grants room in small steps while our output waits for it to read.
  Connection c;
  // 1,048,576 bytes, far more than the 65,535 the windows allow, so the drain() below spends both
  // windows and leaves the rest waiting.
  PulledBody body(std::string(1 << 20, 'b'));
  c.feed(headers_frame(1, get_request()));
  c.codec->submit_response(1, {}, &body);
  c.drain();
  for (std::size_t i = 0; i < 2 * limits::http2_max_frames_without_progress; ++i) {
    // Two updates a round make four times the limit in all. They are tolerated because data is
    // waiting for them; the same frame with nothing to send is one of the floods above.
    ASSERT_FALSE(c.feed(window_update_frame(1, 1) + window_update_frame(0, 1)));
  }
}

TEST(OwnCodecTest, AnswersQueuedForAClientThatDoesNotReadAreBounded) {
  Connection c;
  std::optional<std::uint32_t> result;
  std::size_t sent = 0;
  // Each PING comes with a request, so that only the queue of answers ends it.
  for (std::uint32_t id = 1; !result && sent <= limits::http2_max_outbound_acks; id += 2, ++sent) {
    // Nothing is drained here, so the answers pile up, while each new request counts as progress
    // and keeps the other limit out of play.
    result = c.feed(headers_frame(id, get_request()) + ping_frame());
  }
  EXPECT_EQ(result, static_cast<std::uint32_t>(ErrorCode::enhance_your_calm));
  // sent also counts the round that failed, since the loop's increment runs before its condition:
  // the full queue is accepted and one answer more is not.
  EXPECT_EQ(sent, limits::http2_max_outbound_acks + 1);
}

TEST(OwnCodecTest, AFailingEventEndsTheConnectionAsInternalError) {
  Connection c;
  c.events.throw_on_head = true;
  EXPECT_EQ(c.feed(headers_frame(1, get_request())),
            static_cast<std::uint32_t>(ErrorCode::internal_error));
  // The exception does not leave feed(). The GOAWAY is queued without a call to terminate() and
  // names stream 1, whose request had already begun.
  EXPECT_THAT(c.drain(), ElementsAre("GOAWAY last=1 INTERNAL_ERROR"));
  EXPECT_TRUE(c.codec->finished());
}

TEST(OwnCodecTest, AFailingDataSourceEndsTheConnectionAtOnce) {
  struct Failing final : ResponseData {
    Pulled pull(std::span<std::uint8_t>) override { throw std::runtime_error("a failing body"); }
  } body;
  Connection c;
  c.feed(headers_frame(1, get_request()));
  c.codec->submit_response(1, {}, &body);
  std::string output;
  // An exception from the body is turned into a false result and does not escape from produce().
  EXPECT_FALSE(c.codec->produce(output, 1 << 16));
}

TEST(OwnCodecTest, AResponseEndedWhileTheClientStillSendsIsResetFromInsideProduce) {
  Connection c;
  // Runs while drain() is producing output. The reset is placed behind the END_STREAM that caused
  // it and goes out in the same call.
  c.events.on_sent = [&](std::int32_t id) { c.codec->submit_reset(id, 0); };
  c.feed(headers_frame(1, get_request(), flag::end_headers));
  c.codec->submit_response(1, {}, nullptr);
  EXPECT_THAT(c.drain(), ElementsAre("HEADERS 1 end_stream", "RST_STREAM 1 NO_ERROR"));
  EXPECT_THAT(c.events.take(), IsSupersetOf({"sent 1", "reset_sent 1", "close 1"}));
  // Its data still in flight is dropped.
  EXPECT_FALSE(c.feed(data_frame(1, "late")));
  EXPECT_THAT(c.events.take(), ElementsAre());
}

TEST(OwnCodecTest, AHeadPastTheBoundGoesToTheSessionWhichAnswersIt) {
  Connection c;
  // One table entry of 4,000 bytes named 40 times: 161 KB of fields from a block of 4 KB.
  std::string block = block_of(get_request());
  // A literal with a new name that is added to the table. Counted as 5 + 4,000 + 32 = 4,037 bytes,
  // it fits the default table of 4,096, which the one-byte references after it depend on.
  block += hpack_integer(0x40, 6, 0) + hpack_integer(0, 7, 5) + "x-big" +
           hpack_integer(0, 7, 4000) + std::string(4000, 'b');
  for (int i = 0; i < 40; ++i) block += '\xbe';  // index 62: the newest dynamic entry
  c.feed(frame(0x1, flag::end_headers | flag::end_stream, 1, block));
  const std::vector<std::string> lines = c.events.take();
  std::size_t list = 0;
  std::size_t fields = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with("header 1 ")) continue;
    ++fields;
    // Works back from the text to the size HPACK counts: 9 for "header 1 ", 1 for the "=", and 32
    // added per field. An x-big line of 4,015 characters gives 4,037.
    list += line.size() - 9 - 1 + 32;
  }
  // Passed on up to the first field past the bound, then the head.
  EXPECT_GT(list, limits::max_head_bytes);
  // Without the last x-big field the sum is within the bound, so that field is the first to pass
  // it and nothing follows it.
  EXPECT_LE(list - 4037, limits::max_head_bytes);
  EXPECT_LT(fields, 41u);
  // The head is still reported, without a reset, so the session can send a response that says why.
  EXPECT_EQ(lines.back(), "head 1 end_stream");
}

}  // namespace
}  // namespace stavora::http2
