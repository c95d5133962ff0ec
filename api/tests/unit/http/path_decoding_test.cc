#include "http/path_decoding.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace stavora::http {
namespace {

#define FFFD "\xEF\xBF\xBD"

struct DecodeCase {
  std::string_view input;
  std::string_view expected;
};

TEST(PathDecodingTest, MatchingPathKeepsEscapedPercentSlashAndPlus) {
  const DecodeCase cases[] = {
      {"/v1/items/7", "/v1/items/7"},
      {"", ""},
      {"/%76%31/x", "/v1/x"},
      {"/stavora%2Euser.v1.User/GetUser", "/stavora.user.v1.User/GetUser"},
      // Escapes of '%', '/' and '+' stay exactly as written, whatever the hex case.
      {"/v1%2Fx", "/v1%2Fx"},
      {"/v1%2fx", "/v1%2fx"},
      {"/a%25b", "/a%25b"},
      {"/a%252Fb", "/a%252Fb"},
      {"/a%2Bb%2bc", "/a%2Bb%2bc"},
      {"/a+b", "/a+b"},
      // Malformed escapes stay; a kept '%' never joins with what follows.
      {"/a%", "/a%"},
      {"/a%4", "/a%4"},
      {"/a%zz%4g%G1", "/a%zz%4g%G1"},
      {"/%%34%31", "/%41"},
      {"/a%20b%3Fc%23d", "/a b?c#d"},
      {"/%00", std::string_view("/\0", 2)},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/caf%c3%a9", "/caf\xC3\xA9"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      // Ill-formed UTF-8, whether escaped or raw, becomes U+FFFD.
      {"/a%FFb", "/a" FFFD "b"},
      {"/a\xFF" "b", "/a" FFFD "b"},
      {"/a%C3", "/a" FFFD},
      {"/a%C3%2Fb", "/a" FFFD "%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_path_for_matching(c.input), c.expected);
  }
}

TEST(PathDecodingTest, RemainderDecodesEveryEscapeOnce) {
  const DecodeCase cases[] = {
      {"", ""},
      {"GetUser", "GetUser"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a%252Fb", "a%2Fb"},
      {"a%2Bb%2b%25", "a+b+%"},
      {"%%34%31", "%41"},
      {"a%", "a%"},
      {"a%2", "a%2"},
      {"a%xyb", "a%xyb"},
      {"%2E%2E/admin", "../admin"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", FFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_remainder(c.input), c.expected);
  }
}

TEST(PathDecodingTest, IllFormedUtf8IsReplacedPerMaximalSubpart) {
  const DecodeCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
      // A truncated sequence is one subpart, replaced once.
      {"\xE2\x82(", FFFD "("},
      {"\xF0\x9F\x98", FFFD},
      {"\xF0\x9F\x98" "a", FFFD "a"},
      // Bytes that cannot start or continue a sequence are replaced one by one.
      {"\x80\xBF", FFFD FFFD},
      {"\xC0\xAF", FFFD FFFD},                  // overlong '/'
      {"\xE0\x80\xAF", FFFD FFFD FFFD},         // overlong '/'
      {"\xED\xA0\x80", FFFD FFFD FFFD},         // surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xF5\xFE\xFF", FFFD FFFD FFFD},
      {"\xC3\xC3\xA9", FFFD "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(common::to_valid_utf8_lossy(c.input), c.expected);
    EXPECT_EQ(common::is_valid_utf8(c.input), c.input == c.expected);
  }
}

}  // namespace
}  // namespace stavora::http
