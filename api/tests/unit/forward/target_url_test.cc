/*
 * Checks how the upstream URL is made from a configured base and the decoded rest of a request
 * path. The remainder has its dot segments resolved and its special characters escaped, then
 * follows the base and "/v1/". The same target can also be built from a base read once by
 * read_upstream_base, and the tests hold that route to the text of build_target_url and to the
 * parts that parse_upstream_url finds in it. The last test starts a step earlier, with match_route
 * supplying the remainder.
 */
#include "forward/target_url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "routes/route_table.h"

namespace stavora::forward {
namespace {

TEST(TargetUrlTest, RemainderIsConfinedAndEscaped) {
  struct Case {
    std::string_view remainder;  // already decoded
    std::string_view path;       // what follows the base
  };
  // Dots are resolved segment by segment and a climb stops at the root: in "a/../../b" the first
  // ".." removes "a", the second has nothing left to remove, and "b" gives "/v1/b". Empty segments
  // count as segments, so in "a//../b" the ".." removes the empty one and "a" stays.
  const Case cases[] = {
      {"", "/v1/"},
      {"items/7", "/v1/items/7"},
      {"GetUser", "/v1/GetUser"},
      {"a/b", "/v1/a/b"},
      {"/x", "/v1//x"},
      // Characters with URL meaning no longer split the path.
      {"a%2Fb", "/v1/a%252Fb"},
      {"a?b", "/v1/a%3Fb"},
      {"a#b", "/v1/a%23b"},
      {"a b", "/v1/a%20b"},
      {"a%", "/v1/a%25"},
      {"caf\xC3\xA9", "/v1/caf%C3%A9"},
      {"\x01\x7F\n", "/v1/%01%7F%0A"},
      {"\"<>\\^`{|}[]", "/v1/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"!$&'()*+,=:@-._~AZaz09", "/v1/!$&'()*+,=:@-._~AZaz09"},
      // Dot segments never climb above "/v1/".
      {"..", "/v1/"},
      {".", "/v1/"},
      {"../admin", "/v1/admin"},
      {"../../etc/passwd", "/v1/etc/passwd"},
      {"a/../../b", "/v1/b"},
      {"./a/./b", "/v1/a/b"},
      {"a/.", "/v1/a/"},
      {"a/..", "/v1/"},
      {"a/b/..", "/v1/a/"},
      {"a//../b", "/v1/a/b"},
      {"...", "/v1/..."},
      {".a/..b/c.", "/v1/.a/..b/c."},
      // An escaped dot is text, not a dot segment.
      {"%2E%2E/admin", "/v1/%252E%252E/admin"},
      // Path parameters are text too: a server that strips them must not find a dot
      // segment left behind.
      {"..;/admin", "/v1/..%3B/admin"},
      {"a;b=1/..;x/c", "/v1/a%3Bb=1/..%3Bx/c"},
      {";", "/v1/%3B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.remainder)));
    EXPECT_EQ(build_target_url("http://up:9", c.remainder), std::string("http://up:9") + std::string(c.path));
  }
}

TEST(TargetUrlTest, BaseIsConcatenatedAsItStands) {
  struct Case {
    std::string_view base;
    std::string_view target;
  };
  // No slash is merged or added: a base ending in "/" yields "//v1/a", and an empty base leaves
  // the path alone.
  const Case cases[] = {
      {"http://localhost:3006", "http://localhost:3006/v1/a"},
      {"http://up/", "http://up//v1/a"},
      {"http://up/api", "http://up/api/v1/a"},
      {"", "/v1/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(build_target_url(c.base, "a"), c.target);
  }
}

// A target built on a base read once must be the target the client reads from the text:
// same text, and, where the base gives parts, the parts a full reading of the text gives.
TEST(TargetUrlTest, PartsFromTheBaseAreThePartsOfTheText) {
  struct Base {
    std::string_view url;
    bool plain;  // whether its parts are known without reading each target
  };
  const Base bases[] = {
      {"http://127.0.0.1:18080", true},
      {"http://up", true},
      {"http://up/", true},
      {"http://up:81/api/", true},
      {"ws://up:0/a%20b", true},
      {"http://up:65535", true},
      {"http://a-b.c", true},
      {"HTTP://up", false},
      {"https://up", false},
      {"wss://up:1", false},
      {"ftp://up", false},
      {"http://[::1]:8080", false},
      {"http://user@up", false},
      {"http://up?x=1", false},
      {"http://up/p?x", false},
      {"http://up#f", false},
      {"http://up:", false},
      {"http://up:65536", false},
      {"http://up:1x", false},
      {"http://up/a%4", false},
      {"http://up/a%", false},
      {"http://up/a b", false},
      {"http:", false},
      {"http:/", false},
      {"http://", false},
      {"//up", false},
      {"", false},
      {" http://up", false},
      {"http://caf\xC3\xA9", false},
  };
  // These are the remainders that could shift where a URL splits. Left unescaped, "a?b#c" would
  // start a query and a fragment, and the parts would no longer agree with the text.
  const std::string_view remainders[] = {"", "a", "a/b", "../x", ".", "a?b#c", "caf\xC3\xA9",
                                         "a b", "%41", ";", "//"};
  for (const auto& base : bases) {
    const UpstreamBase read = read_upstream_base(base.url);
    EXPECT_EQ(read.parts.has_value(), base.plain) << base.url;
    for (const std::string_view remainder : remainders) {
      SCOPED_TRACE(testing::PrintToString(std::string(base.url) + " + " + std::string(remainder)));
      const UpstreamTarget target = build_upstream_target(read, remainder);
      // The text must agree for every base, including those without parts, so this comes before
      // the skip below.
      EXPECT_EQ(target.url, build_target_url(base.url, remainder));
      const auto parts = target.parts();
      if (!parts) continue;
      const auto parsed = client::parse_upstream_url(target.url);
      // The origin is dereferenced next, so a failed parse has to end the test here.
      ASSERT_TRUE(parsed);
      const client::UpstreamOrigin& built = *parts->origin;
      const client::UpstreamOrigin& read_again = *parsed->origin;
      EXPECT_EQ(built.scheme, read_again.scheme);
      EXPECT_EQ(built.host, read_again.host);
      EXPECT_EQ(built.host_address, read_again.host_address);
      EXPECT_EQ(built.port, read_again.port);
      EXPECT_EQ(built.explicit_port, read_again.explicit_port);
      EXPECT_EQ(built.authority, read_again.authority);
      EXPECT_EQ(parts->path_and_query, parsed->path_and_query);
    }
  }
}

// From the request path as received to the path the upstream is sent.
TEST(TargetUrlTest, RequestPathToUpstreamPath) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view upstream_path;
  };
  // An escape is undone once on the way in, and what needs escaping is escaped again on the way
  // out. So "%2F" arrives as a real separator, while "%252F" decodes to the text "%2F" and leaves
  // as "%252F". "%2E%2E" decodes to ".." and is resolved as a dot segment. On the POST routes the
  // service name is dropped and the method name follows "/v1/".
  const Case cases[] = {
      {"GET", "/v1/", "/v1/"},
      {"GET", "/v1/a%2Fb", "/v1/a/b"},
      {"GET", "/v1/a%252Fb", "/v1/a%252Fb"},
      {"GET", "/v1/a%3Fb", "/v1/a%3Fb"},
      {"GET", "/v1/a%23b", "/v1/a%23b"},
      {"GET", "/v1/a%20b", "/v1/a%20b"},
      {"GET", "/v1/caf%C3%A9", "/v1/caf%C3%A9"},
      {"GET", "/v1/../admin", "/v1/admin"},
      {"GET", "/v1/%2E%2E/admin", "/v1/admin"},
      {"GET", "/v1/a/%2e%2E", "/v1/"},
      {"GET", "/v1/%252E%252E/admin", "/v1/%252E%252E/admin"},
      {"GET", "/%76%31/x", "/v1/x"},
      {"POST", "/stavora.user.v1.User/GetUser", "/v1/GetUser"},
      {"POST", "/stavora.user.v1.User/", "/v1/"},
      {"POST", "/stavora.user.v1.User/../../x", "/v1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto match = routes::match_route(c.method, c.path);
    // The remainder is read through match below, so a path that matches no route must stop the
    // test here.
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(build_target_url("http://up", match->remainder), "http://up" + std::string(c.upstream_path));
  }
}

}  // namespace
}  // namespace stavora::forward
