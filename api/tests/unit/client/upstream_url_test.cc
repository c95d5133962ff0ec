/*
 * Checks how the client takes an upstream URL apart and what it then does with the parts. A parsed
 * URL feeds the other functions: redirect_target resolves a location against it, changes_origin
 * compares two of them, and write_request_head turns one into the request line and the host field.
 * The tests are tables or single comparisons on plain values, with no network and no shared state.
 */
#include "client/upstream_url.h"

#include <gtest/gtest.h>

#include "client/http_client.h"

namespace stavora::client {
namespace {

// The host is checked before the scheme: "/v1/a" lacks both and is reported as missing its host,
// while "//host/v1/a" has a host and is reported for its scheme.
TEST(UpstreamUrlTest, ChecksComeInTheClientsOrder) {
  const struct {
    const char* url;
    const char* failure;  // the display text, or nullptr when the URL is usable
  } cases[] = {
      {"http://localhost:3006/v1/a", nullptr},
      {"HTTP://Example.com/v1/a?q=1#frag", nullptr},
      {"https://host/v1/a", nullptr},  // refused later, by the connector
      {"/v1/a", "Invalid URL: Missing host name"},
      {"//host/v1/a", "Invalid URL: Missing URL scheme"},
      {"ftp://host/v1/a", "Invalid URL: Unknown URL scheme"},
      {"localhost:3006/v1/a", "Invalid URL: Missing host name"},
      {"http://bad host/v1/a", nullptr},  // a parse failure: checked below by kind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_upstream_url(c.url);
    // A space in the URL marks a row that must fail to parse. Its nullptr is not looked at, and
    // the failure is an Http one and not InvalidUrl.
    if (std::string_view(c.url).find(' ') != std::string_view::npos) {
      ASSERT_FALSE(url);
      EXPECT_TRUE(std::holds_alternative<failure::Http>(url.error()));
    } else if (c.failure == nullptr) {
      EXPECT_TRUE(url);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(display_text(url.error()), c.failure);
    }
  }
}

TEST(UpstreamUrlTest, PartsOfAUsableUrl) {
  // Only the fragment is dropped. The double slash, the %20 and the capital in the host stay as
  // written.
  auto url = parse_upstream_url("http://Example.com:8080/api//v1/a%20b?x=1#drop");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin->scheme, "http");
  EXPECT_EQ(url->origin->authority, "Example.com:8080");
  EXPECT_EQ(url->origin->port, 8080);
  EXPECT_EQ(url->path_and_query, "/api//v1/a%20b?x=1");

  auto plain = parse_upstream_url("http://[::1]:80");
  ASSERT_TRUE(plain);
  // The address loses its brackets, and a URL without a path gets "/".
  EXPECT_EQ(plain->origin->host_address, "::1");
  EXPECT_EQ(plain->path_and_query, "/");
}

TEST(UpstreamUrlTest, RedirectTargets) {
  const auto from = *parse_upstream_url("http://up:81/v1/a");
  const struct {
    const char* location;
    const char* target;
  } cases[] = {
      {"/login", "http://up:81/login"},
      {"login?x=1", "http://up:81/login?x=1"},
      {"//other/x", "http://other/x"},
      {"http://else:9/y", "http://else:9/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto target = redirect_target(from, c.location);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, c.target);
  }
  EXPECT_FALSE(redirect_target(from, "http://a b/"));
}

TEST(UpstreamUrlTest, OriginChangesEndTheRightToCredentials) {
  const auto a = *parse_upstream_url("http://up:81/x");
  // Neither the path nor the case of the host counts.
  EXPECT_FALSE(changes_origin(a, *parse_upstream_url("http://UP:81/other")));
  EXPECT_TRUE(changes_origin(a, *parse_upstream_url("http://up:82/x")));
  // Without a port, http means 80, which differs from 81.
  EXPECT_TRUE(changes_origin(a, *parse_upstream_url("http://up/x")));
  EXPECT_TRUE(changes_origin(a, *parse_upstream_url("http://down:81/x")));
}

TEST(UpstreamUrlTest, RequestHeadOnTheWire) {
  ClientRequest request;
  request.method = "PUT";
  request.headers.add("accept", "a");
  request.headers.add("authorization", "Bearer t");
  request.body = "abc";
  // The old content must be gone afterwards: the head is replaced, not appended to.
  std::string head = "left from the last request on this connection";
  write_request_head(head, request, *parse_upstream_url("http://up:3006/v1/x?q"), "DATE");
  EXPECT_EQ(head,
            "PUT /v1/x?q HTTP/1.1\r\nhost: up:3006\r\ndate: DATE\r\naccept: a\r\n"
            "authorization: Bearer t\r\ncontent-length: 3\r\n\r\n");
}

// The port is named in `host` unless it is one a client leaves out.
TEST(UpstreamUrlTest, HostFieldAndLengthOnTheWire) {
  // Ports 80 and 443 are both left out, even 443 on an http URL. A content-length is written for
  // an empty body too.
  const struct {
    const char* url;
    std::size_t body_size;
    const char* head;
  } cases[] = {
      {"http://up/v1/x", 0, "GET /v1/x HTTP/1.1\r\nhost: up\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
      {"http://Example.com:8080", 7,
       "GET / HTTP/1.1\r\nhost: Example.com:8080\r\ndate: D\r\ncontent-length: 7\r\n\r\n"},
      {"http://up:80/", 10, "GET / HTTP/1.1\r\nhost: up\r\ndate: D\r\ncontent-length: 10\r\n\r\n"},
      {"http://up:443/", 0, "GET / HTTP/1.1\r\nhost: up\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
      {"ws://up:1/", 0, "GET / HTTP/1.1\r\nhost: up:1\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
      {"http://up:65535/", 262144,
       "GET / HTTP/1.1\r\nhost: up:65535\r\ndate: D\r\ncontent-length: 262144\r\n\r\n"},
      {"http://[::1]:80", 0, "GET / HTTP/1.1\r\nhost: [::1]\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
      {"http://[::1]:8080/a?b", 0,
       "GET /a?b HTTP/1.1\r\nhost: [::1]:8080\r\ndate: D\r\ncontent-length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ClientRequest request;
    request.method = "GET";
    // Only the size of the body matters here, as the head carries its length and not its bytes.
    request.body.assign(c.body_size, 'b');
    std::string head;
    write_request_head(head, request, *parse_upstream_url(c.url), "D");
    EXPECT_EQ(head, c.head);
  }
}

}  // namespace
}  // namespace stavora::client
