/*
 * Checks how a received request head, a body and an upstream target become the request handed to
 * the client. Each target comes from target_on, which reads the base and joins the remainder to
 * it; build_upstream_request then adds the method, the copied header fields and the body, and
 * records a failure in the result when a value cannot be sent.
 */
#include "forward/forward.h"

#include <gtest/gtest.h>

namespace stavora::forward {
namespace {

UpstreamTarget target_on(std::string_view base, std::string_view remainder) {
  return build_upstream_target(read_upstream_base(base), remainder);
}

TEST(ForwardTest, OnlyTheFirstValuesOfFourFieldsAreCopied) {
  http::RequestHead head;
  head.method = "POST";
  // "accept" repeats "Accept" in another case, and its c/d must be dropped, so names are matched
  // without regard to case. The Content-Length of 99 disagrees with the four-byte body and must
  // not be copied.
  for (auto [name, value] : {std::pair{"Accept", "a/b"}, {"accept", "c/d"}, {"Authorization", "t"},
                             {"Content-Type", "x/y"}, {"Content-Length", "99"}, {"Host", "h"},
                             {"User-Agent", "u"}, {"Cookie", "c"}, {"Content-Encoding", "gzip"}}) {
    head.headers.add(name, value);
  }
  const auto request = build_upstream_request(target_on("http://up:81", "x"), head, "body");
  EXPECT_EQ(request.method, "POST");
  ASSERT_TRUE(request.parsed_url);
  EXPECT_EQ(request.parsed_url->origin->authority, "up:81");
  EXPECT_EQ(request.parsed_url->path_and_query, "/v1/x");
  EXPECT_EQ(request.body, "body");
  EXPECT_FALSE(request.failure);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : request.headers) fields.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"accept", "a/b"}, {"authorization", "t"}, {"content-type", "x/y"}};
  EXPECT_EQ(fields, expected);
}

// A base the client must read as a whole goes as the target's text, for the client to
// fail it the way it fails such a target.
TEST(ForwardTest, TargetGoesAsItsPartsOrAsItsText) {
  const http::RequestHead head;
  const struct {
    std::string_view base;
    bool as_parts;
  } cases[] = {{"http://up/api", true}, {"ws://up:1", true}, {"HTTP://up", false},
               {"https://up", false}, {"", false}, {"http://up?q", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto request = build_upstream_request(target_on(c.base, "a"), head, "");
    EXPECT_EQ(request.parsed_url.has_value(), c.as_parts);
    EXPECT_EQ(request.url, c.as_parts ? "" : std::string(c.base) + "/v1/a");
  }
}

TEST(ForwardTest, UnsendableValueIsRememberedAsAnHttpError) {
  for (const char* value : {"a\x01", "a\x7f", "line\nbreak"}) {
    http::RequestHead head;
    head.method = "GET";
    head.headers.add("authorization", value);
    const auto request = build_upstream_request(target_on("http://up", "x"), head, "");
    ASSERT_TRUE(request.failure);
    EXPECT_TRUE(std::holds_alternative<client::failure::Http>(*request.failure));
  }
  // The other side of the limit: a tab and a byte above 0x7F may be sent, though 0x01, DEL and a
  // newline may not.
  http::RequestHead fine;
  fine.headers.add("accept", "tab\tand \xff latin");
  EXPECT_FALSE(build_upstream_request(target_on("http://up", ""), fine, "").failure);
}

}  // namespace
}  // namespace stavora::forward
