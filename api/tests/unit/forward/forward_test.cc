#include "forward/forward.h"

#include <gtest/gtest.h>

namespace stavora::forward {
namespace {

TEST(ForwardTest, OnlyTheFirstValuesOfFourFieldsAreCopied) {
  http::RequestHead head;
  head.method = "POST";
  for (auto [name, value] : {std::pair{"Accept", "a/b"}, {"accept", "c/d"}, {"Authorization", "t"},
                             {"Content-Type", "x/y"}, {"Content-Length", "99"}, {"Host", "h"},
                             {"User-Agent", "u"}, {"Cookie", "c"}, {"Content-Encoding", "gzip"}}) {
    head.headers.add(name, value);
  }
  const auto request = build_upstream_request("http://up/v1/x", head, "body");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://up/v1/x");
  EXPECT_EQ(request.body, "body");
  EXPECT_FALSE(request.failure);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : request.headers) fields.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"accept", "a/b"}, {"authorization", "t"}, {"content-type", "x/y"}};
  EXPECT_EQ(fields, expected);
}

TEST(ForwardTest, UnsendableValueIsRememberedAsAnHttpError) {
  for (const char* value : {"a\x01", "a\x7f", "line\nbreak"}) {
    http::RequestHead head;
    head.method = "GET";
    head.headers.add("authorization", value);
    const auto request = build_upstream_request("http://up/v1/x", head, "");
    ASSERT_TRUE(request.failure);
    EXPECT_TRUE(std::holds_alternative<client::failure::Http>(*request.failure));
  }
  http::RequestHead fine;
  fine.headers.add("accept", "tab\tand \xff latin");
  EXPECT_FALSE(build_upstream_request("http://up/", fine, "").failure);
}

}  // namespace
}  // namespace stavora::forward
