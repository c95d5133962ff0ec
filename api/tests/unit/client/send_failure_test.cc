/*
 * Pins down the texts that a SendFailure and an OS error number are turned into. Two tests walk
 * tables of failures, build each one in place and compare the whole string, so a change of
 * wording, prefix or quoting shows up here. The other two cover the escaping of a custom failure's
 * detail and the system's own error messages. Nothing is shared between the tests, so they can run
 * in any order.
 */
#include "client/send_failure.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace stavora::client {
namespace {

// How much stands before the detail depends on the kind. A resolve failure gets two prefixes, one
// for the failed connect and one for the lookup, while the http2 and io kinds of a connect failure
// add only the outer one. Parse failures have no outer prefix, so their text alone does not tell
// that a response was being read.
TEST(SendFailureTest, DisplayTextOfEveryKind) {
  struct Case {
    SendFailure failure;
    const char* text;
  };
  // The inner braces hold the kind and the detail of the nested error. Kinds with a fixed text get
  // an empty detail; for the others the detail ends the text, as "invalid port" does after "URL
  // parse error: ".
  const Case cases[] = {
      {failure::InvalidUrl{{UrlError::Kind::missing_scheme, {}}}, "Invalid URL: Missing URL scheme"},
      {failure::InvalidUrl{{UrlError::Kind::unknown_scheme, {}}}, "Invalid URL: Unknown URL scheme"},
      {failure::InvalidUrl{{UrlError::Kind::missing_host, {}}}, "Invalid URL: Missing host name"},
      {failure::InvalidUrl{{UrlError::Kind::parse, "invalid port"}},
       "Invalid URL: URL parse error: invalid port"},
      {failure::Connect{{ConnectError::Kind::ssl_not_supported, {}}},
       "Failed to connect to host: SSL is not supported"},
      {failure::Connect{{ConnectError::Kind::resolve, "Name or service not known"}},
       "Failed to connect to host: Failed resolving hostname: Name or service not known"},
      {failure::Connect{{ConnectError::Kind::no_dns_records, {}}},
       "Failed to connect to host: No DNS records found for the input"},
      {failure::Connect{{ConnectError::Kind::http2, "stream reset"}},
       "Failed to connect to host: stream reset"},
      {failure::Connect{{ConnectError::Kind::timeout, {}}},
       "Failed to connect to host: Timeout while establishing connection"},
      {failure::Connect{{ConnectError::Kind::disconnected, {}}},
       "Failed to connect to host: Internal error: connector has been disconnected"},
      {failure::Connect{{ConnectError::Kind::unresolved_host, {}}},
       "Failed to connect to host: Connector received `Connect` method with unresolved host"},
      {failure::Connect{{ConnectError::Kind::io, "Connection refused (os error 111)"}},
       "Failed to connect to host: Connection refused (os error 111)"},
      {failure::Send{"Broken pipe (os error 32)"}, "Broken pipe (os error 32)"},
      {failure::Parse{{ParseError::Kind::method, {}}}, "invalid method specified"},
      {failure::Parse{{ParseError::Kind::uri, "invalid uri character"}},
       "URI error: invalid uri character"},
      {failure::Parse{{ParseError::Kind::version, {}}}, "invalid HTTP version specified"},
      {failure::Parse{{ParseError::Kind::header, {}}}, "invalid Header provided"},
      {failure::Parse{{ParseError::Kind::too_large, {}}}, "message head is too large"},
      {failure::Parse{{ParseError::Kind::incomplete, {}}}, "message is incomplete"},
      {failure::Parse{{ParseError::Kind::status, {}}}, "invalid status provided"},
      {failure::Parse{{ParseError::Kind::timeout, {}}}, "timeout"},
      {failure::Parse{{ParseError::Kind::io, "Connection reset by peer (os error 104)"}},
       "I/O error: Connection reset by peer (os error 104)"},
      {failure::Parse{{ParseError::Kind::utf8, "invalid utf-8 sequence of 1 bytes from index 3"}},
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 3"},
      {failure::Http{"invalid HTTP header value"}, "invalid HTTP header value"},
      {failure::Http2{"connection error"}, "connection error"},
      {failure::Timeout{}, "Timeout while waiting for response"},
      {failure::TunnelNotSupported{}, "Tunnels are not supported for http2 connection"},
      {failure::Body{"body stream failed"}, "body stream failed"},
      {failure::Custom{"key must be a string", "payload"}, R"("payload": key must be a string)"},
  };
  for (const auto& c : cases) {
    // The expected text names the row in a failure message. It is needed because EXPECT_EQ lets
    // the loop go on, so several rows can fail in one run.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_text(c.failure), c.text);
  }
}

// Each kind under its own name, with what it carries in parentheses and texts quoted.
TEST(SendFailureTest, DebugTextOfEveryKind) {
  // The debug names do not follow from the C++ names: InvalidUrl is shown as Url, Parse as
  // Response, Http2 as H2 and no_dns_records as NoRecords. A renamed enumerator must therefore
  // leave these strings as they are. They also keep the three time-outs apart: Connect(Timeout),
  // Response(Timeout) and plain Timeout.
  struct Case {
    SendFailure failure;
    const char* text;
  };
  // Raw strings keep their backslashes, so in the utf8 row the input holds the single byte 0xff
  // while the expected text holds the four characters \xff. In the same way the quote inside a"b
  // must come out with a backslash before it.
  const Case cases[] = {
      {failure::InvalidUrl{{UrlError::Kind::missing_scheme, {}}}, "Url(MissingScheme)"},
      {failure::InvalidUrl{{UrlError::Kind::unknown_scheme, {}}}, "Url(UnknownScheme)"},
      {failure::InvalidUrl{{UrlError::Kind::missing_host, {}}}, "Url(MissingHost)"},
      {failure::InvalidUrl{{UrlError::Kind::parse, "invalid port"}}, R"(Url(HttpError("invalid port")))"},
      {failure::Connect{{ConnectError::Kind::ssl_not_supported, {}}}, "Connect(SslIsNotSupported)"},
      {failure::Connect{{ConnectError::Kind::resolve, "no name"}}, R"(Connect(Resolver("no name")))"},
      {failure::Connect{{ConnectError::Kind::no_dns_records, {}}}, "Connect(NoRecords)"},
      {failure::Connect{{ConnectError::Kind::http2, "reset"}}, R"(Connect(H2("reset")))"},
      {failure::Connect{{ConnectError::Kind::timeout, {}}}, "Connect(Timeout)"},
      {failure::Connect{{ConnectError::Kind::disconnected, {}}}, "Connect(Disconnected)"},
      {failure::Connect{{ConnectError::Kind::unresolved_host, {}}}, "Connect(Unresolved)"},
      {failure::Connect{{ConnectError::Kind::io, "refused"}}, R"(Connect(Io("refused")))"},
      {failure::Send{"Broken pipe"}, R"(Send("Broken pipe"))"},
      {failure::Parse{{ParseError::Kind::method, {}}}, "Response(Method)"},
      {failure::Parse{{ParseError::Kind::uri, "bad uri"}}, R"(Response(Uri("bad uri")))"},
      {failure::Parse{{ParseError::Kind::version, {}}}, "Response(Version)"},
      {failure::Parse{{ParseError::Kind::header, {}}}, "Response(Header)"},
      {failure::Parse{{ParseError::Kind::too_large, {}}}, "Response(TooLarge)"},
      {failure::Parse{{ParseError::Kind::incomplete, {}}}, "Response(Incomplete)"},
      {failure::Parse{{ParseError::Kind::status, {}}}, "Response(Status)"},
      {failure::Parse{{ParseError::Kind::timeout, {}}}, "Response(Timeout)"},
      {failure::Parse{{ParseError::Kind::io, "reset"}}, R"(Response(Io("reset")))"},
      {failure::Parse{{ParseError::Kind::utf8, "bad \xff"}}, R"(Response(Utf8("bad \xff")))"},
      {failure::Http{"a\"b"}, R"(Http("a\"b"))"},
      {failure::Http2{"connection error"}, R"(H2("connection error"))"},
      {failure::Timeout{}, "Timeout"},
      {failure::TunnelNotSupported{}, "TunnelNotSupported"},
      {failure::Body{"body stream failed"}, R"(Body("body stream failed"))"},
      {failure::Custom{"key must be a string", "payload"}, R"(Custom("key must be a string", "payload"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_text(c.failure), c.text);
  }
}

// The detail of a custom failure is shown as a quoted text: whatever it holds, the
// rendering stays one unambiguous line.
TEST(SendFailureTest, CustomDetailIsQuotedAndEscaped) {
  // The detail is a std::string and not a C string because one row holds a NUL byte, at which a C
  // string would end.
  struct Case {
    std::string detail;
    const char* shown;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"\\now", R"("say \"hi\"\\now")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},      // printable non-ASCII stays
      {"c1\xc2\x85 zw\xe2\x80\x8b", R"("c1\u{85} zw\u{200b}")"},        // invisible ones do not
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                               // bytes that are not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The display text puts the detail before the error, the reverse of the debug text, where the
    // error comes first.
    EXPECT_EQ(display_text(failure::Custom{"e", c.detail}), std::string(c.shown) + ": e");
  }
}

// The numbers 111 and 110 and the wording are those of Linux with glibc, so this test holds only
// there.
TEST(SendFailureTest, OsErrorTextIsTheSystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ETIMEDOUT), "Connection timed out (os error 110)");
  // A number without a message of its own still gives a text, and the number then appears twice.
  EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace stavora::client
