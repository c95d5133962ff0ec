/*
 * Checks how a failed upstream request becomes the answer sent to the client. Each failure is
 * wrapped in a SendRequestError, whose status, display text and full response must agree with one
 * table row. The display text doubles as the response body, so changing its wording changes what
 * clients receive. The debug rendering is a separate format, tested on its own.
 */
#include "proxy_relay/send_request_error.h"

#include <cerrno>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace stavora::proxy_relay {
namespace {

using client::ConnectError;
using client::ParseError;
using client::SendFailure;
using client::UrlError;
namespace failure = client::failure;

// Shortens the nested braces: the inner pair builds the ConnectError, the outer one the failure
// holding it. The detail stays empty for kinds whose text is fixed.
SendFailure connect(ConnectError::Kind kind, std::string detail = {}) {
  return failure::Connect{{kind, std::move(detail)}};
}

TEST(SendRequestErrorTest, StatusAndBodyForEachFailure) {
  struct Case {
    SendFailure failure;
    unsigned status;
    std::string body;
  };
  // Taken from the client's own helper, so the expected text follows the platform's wording for
  // this error. The io kind passes its detail on unchanged, whereas resolve puts a prefix before
  // it.
  const std::string refused = client::os_error_text(ECONNREFUSED);
  Case cases[] = {
      // Only a connect time-out is a gateway time-out; every other connect failure is 400.
      {connect(ConnectError::Kind::timeout), 504, "Failed to connect to host: Timeout while establishing connection"},
      {connect(ConnectError::Kind::io, refused), 400, "Failed to connect to host: " + refused},
      {connect(ConnectError::Kind::resolve, "Name or service not known"), 400,
       "Failed to connect to host: Failed resolving hostname: Name or service not known"},
      {connect(ConnectError::Kind::ssl_not_supported), 400, "Failed to connect to host: SSL is not supported"},
      {connect(ConnectError::Kind::no_dns_records), 400, "Failed to connect to host: No DNS records found for the input"},
      {connect(ConnectError::Kind::http2, "h2"), 400, "Failed to connect to host: h2"},
      {connect(ConnectError::Kind::disconnected), 400,
       "Failed to connect to host: Internal error: connector has been disconnected"},
      {connect(ConnectError::Kind::unresolved_host), 400,
       "Failed to connect to host: Connector received `Connect` method with unresolved host"},
      // Everything else is 500, the response time-out included.
      {failure::Timeout{}, 500, "Timeout while waiting for response"},
      {failure::InvalidUrl{{UrlError::Kind::missing_host, {}}}, 500, "Invalid URL: Missing host name"},
      {failure::InvalidUrl{{UrlError::Kind::unknown_scheme, {}}}, 500, "Invalid URL: Unknown URL scheme"},
      {failure::Parse{{ParseError::Kind::version, {}}}, 500, "invalid HTTP version specified"},
      {failure::Parse{{ParseError::Kind::timeout, {}}}, 500, "timeout"},
      {failure::Send{"Broken pipe (os error 32)"}, 500, "Broken pipe (os error 32)"},
      {failure::Http{"invalid uri character"}, 500, "invalid uri character"},
      {failure::TunnelNotSupported{}, 500, "Tunnels are not supported for http2 connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The failure is moved out of the row, which is why the table is not const; only the row's
    // status and body are used after this.
    const SendRequestError error(std::move(c.failure));
    EXPECT_EQ(error.status_code(), c.status);
    EXPECT_EQ(error.display(), c.body);

    const http::Response response = error.error_response();
    EXPECT_EQ(response.status, c.status);
    // An assertion that stops the test, because the next lines dereference begin().
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers.begin()->name, "content-type");
    EXPECT_EQ(response.headers.begin()->value, "text/plain; charset=utf-8");
    // A body of known size, so it is framed with its exact length; one line, no newline.
    const auto* body = std::get_if<std::string>(&response.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body, c.body);
  }
}

TEST(SendRequestErrorTest, DebugRenderingNamesTheWrapperAndTheFailure) {
  EXPECT_EQ(SendRequestError(connect(ConnectError::Kind::timeout)).debug(), "SendRequestError(Connect(Timeout))");
  // Details are printed as quoted strings with inner quotes escaped, so the rendering stays
  // unambiguous.
  EXPECT_EQ(SendRequestError(connect(ConnectError::Kind::io, "Connection \"refused\"")).debug(),
            R"(SendRequestError(Connect(Io("Connection \"refused\""))))");
  EXPECT_EQ(SendRequestError(failure::Timeout{}).debug(), "SendRequestError(Timeout)");
  // A Parse failure is printed under the name Response, and the newline in its detail comes out as
  // a backslash and an n, keeping the rendering on one line.
  EXPECT_EQ(SendRequestError(failure::Parse{{ParseError::Kind::io, "x\ny"}}).debug(),
            R"(SendRequestError(Response(Io("x\ny"))))");
}

}  // namespace
}  // namespace stavora::proxy_relay
