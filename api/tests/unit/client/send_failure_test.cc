#include "client/send_failure.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace stavora::client {
namespace {

using Kind = SendFailure::Kind;

TEST(SendFailureTest, DisplayTextOfEveryKind) {
  struct Case {
    SendFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {SendFailure::invalid_url({UrlError::Kind::missing_scheme, {}}), "Invalid URL: Missing URL scheme"},
      {SendFailure::invalid_url({UrlError::Kind::unknown_scheme, {}}), "Invalid URL: Unknown URL scheme"},
      {SendFailure::invalid_url({UrlError::Kind::missing_host, {}}), "Invalid URL: Missing host name"},
      {SendFailure::invalid_url({UrlError::Kind::parse, "invalid port"}),
       "Invalid URL: URL parse error: invalid port"},
      {SendFailure::connect_failed({ConnectError::Kind::ssl_not_supported, {}}),
       "Failed to connect to host: SSL is not supported"},
      {SendFailure::connect_failed({ConnectError::Kind::resolve, "Name or service not known"}),
       "Failed to connect to host: Failed resolving hostname: Name or service not known"},
      {SendFailure::connect_failed({ConnectError::Kind::no_dns_records, {}}),
       "Failed to connect to host: No DNS records found for the input"},
      {SendFailure::connect_failed({ConnectError::Kind::http2, "stream reset"}),
       "Failed to connect to host: stream reset"},
      {SendFailure::connect_failed({ConnectError::Kind::timeout, {}}),
       "Failed to connect to host: Timeout while establishing connection"},
      {SendFailure::connect_failed({ConnectError::Kind::disconnected, {}}),
       "Failed to connect to host: Internal error: connector has been disconnected"},
      {SendFailure::connect_failed({ConnectError::Kind::unresolved_host, {}}),
       "Failed to connect to host: Connector received `Connect` method with unresolved host"},
      {SendFailure::connect_failed({ConnectError::Kind::io, "Connection refused (os error 111)"}),
       "Failed to connect to host: Connection refused (os error 111)"},
      {SendFailure::with_detail(Kind::send, "Broken pipe (os error 32)"), "Broken pipe (os error 32)"},
      {SendFailure::parse_failed({ParseError::Kind::method, {}}), "invalid method specified"},
      {SendFailure::parse_failed({ParseError::Kind::uri, "invalid uri character"}),
       "URI error: invalid uri character"},
      {SendFailure::parse_failed({ParseError::Kind::version, {}}), "invalid HTTP version specified"},
      {SendFailure::parse_failed({ParseError::Kind::header, {}}), "invalid Header provided"},
      {SendFailure::parse_failed({ParseError::Kind::too_large, {}}), "message head is too large"},
      {SendFailure::parse_failed({ParseError::Kind::incomplete, {}}), "message is incomplete"},
      {SendFailure::parse_failed({ParseError::Kind::status, {}}), "invalid status provided"},
      {SendFailure::parse_failed({ParseError::Kind::timeout, {}}), "timeout"},
      {SendFailure::parse_failed({ParseError::Kind::io, "Connection reset by peer (os error 104)"}),
       "I/O error: Connection reset by peer (os error 104)"},
      {SendFailure::parse_failed({ParseError::Kind::utf8, "invalid utf-8 sequence of 1 bytes from index 3"}),
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 3"},
      {SendFailure::with_detail(Kind::http, "invalid HTTP header value"), "invalid HTTP header value"},
      {SendFailure::with_detail(Kind::http2, "connection error"), "connection error"},
      {SendFailure::timed_out(), "Timeout while waiting for response"},
      {SendFailure{Kind::tunnel_not_supported, {}, {}, {}, {}, {}}, "Tunnels are not supported for http2 connection"},
      {SendFailure::with_detail(Kind::body, "body stream failed"), "body stream failed"},
      {SendFailure{Kind::custom, {}, {}, {}, "key must be a string", "payload"}, R"("payload": key must be a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_text(c.failure), c.text);
  }
}

// The detail of a custom failure is shown as a quoted text: whatever it holds, the
// rendering stays one unambiguous line.
TEST(SendFailureTest, CustomDetailIsQuotedAndEscaped) {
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
    EXPECT_EQ(display_text(SendFailure{Kind::custom, {}, {}, {}, "e", c.detail}), std::string(c.shown) + ": e");
  }
}

TEST(SendFailureTest, OsErrorTextIsTheSystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(ETIMEDOUT), "Connection timed out (os error 110)");
  EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace stavora::client
