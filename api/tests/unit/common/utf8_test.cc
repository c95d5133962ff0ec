#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace stavora::common {
namespace {

TEST(LossyUtf8Test, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::u32string text;
  };
  const Case cases[] = {
      {"", U""},
      {"plain", U"plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", U"caf\u00e9 \u20ac \U0001F600"},
      {"a\xff" "b", U"a\uFFFDb"},
      {"\xff\xfe", U"\uFFFD\uFFFD"},
      {"\x80", U"\uFFFD"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},              // overlong lead byte
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", U"\uFFFD"},                // cut off at the end
      {"\xe2\x82x", U"\uFFFDx"},                  // cut off by a valid byte, which is kept
      {"\xf0\x9f\xf0\x9f\x98\x80", U"\uFFFD\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.text.find(replacement_character) == std::u32string::npos);
    EXPECT_TRUE(is_valid_utf8(encode_utf8(c.text)));
  }
  EXPECT_EQ(encode_utf8(U"\u00e9\u20ac\U0001F600\uFFFD"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace stavora::common
