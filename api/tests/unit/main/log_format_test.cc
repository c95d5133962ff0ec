/*
 * Checks the formatter that appends a text to a string and puts the next argument in place of each
 * {}, for literals, numbers, streamable types and types with a to_string member.
 */
#include "main/log_format.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

struct Streamed {
  int port;
};
std::ostream& operator<<(std::ostream& stream, const Streamed& value) { return stream << "0.0.0.0:" << value.port; }

struct WithToString {
  std::string to_string() const { return "member"; }
};

template <typename... Args>
std::string format(std::string_view text, const Args&... args) {
  // Starting with some text shows that format_into appends and does not overwrite.
  std::string out = "> ";
  format_into(out, text, args...);
  return out;
}

TEST(LogFormatTest, FillsPlaceholdersInOrder) {
  const std::string address = "0.0.0.0:3000";
  const char* missing = nullptr;
  EXPECT_EQ(format("Listening on {} for http", address), "> Listening on 0.0.0.0:3000 for http");
  EXPECT_EQ(format("Listening on {} for https", Streamed{3443}), "> Listening on 0.0.0.0:3443 for https");
  EXPECT_EQ(format("{} {} {} {}", "literal", std::string_view("view"), 'c', true), "> literal view c true");
  // An int8_t has to come out as the number -5, although a standard stream would print it as a
  // character.
  EXPECT_EQ(format("{}|{}|{}", -42, std::numeric_limits<std::uint64_t>::max(), std::int8_t{-5}),
            "> -42|18446744073709551615|-5");
  EXPECT_EQ(format("{} {}", 2.5, WithToString{}), "> 2.5 member");
  EXPECT_EQ(format("{}", missing), "> (null)");
  // Doubled braces stand for single ones: {{{}}} reads as {{, then {}, then }}, which gives {7}.
  EXPECT_EQ(format("{{}} {{{}}}", 7), "> {} {7}");
  // Fewer arguments than placeholders, or more: the rest stays as written, or is unused.
  EXPECT_EQ(format("{} and {}", 1), "> 1 and {}");
  EXPECT_EQ(format("only {}", 1, 2), "> only 1");
  EXPECT_EQ(format("no placeholders"), "> no placeholders");
  EXPECT_EQ(format("{", 1), "> {");
}

}  // namespace
}  // namespace stavora::main
