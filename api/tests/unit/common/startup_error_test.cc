/*
 * Pins the exact text a StartupError renders to, for OS errors, custom errors and the plainer
 * forms, and the escaping that quoted applies. Comparison is character for character, so a changed
 * space fails.
 */
#include "common/startup_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace stavora::common {
namespace {

TEST(StartupErrorTest, RendersEveryForm) {
  struct Case {
    StartupError error;
    const char* rendering;
  };
  // The codes are Linux errno values, so these rows depend on the platform. EMFILE renders as
  // Uncategorized yet keeps its code and message.
  const Case cases[] = {
      {StartupError::os(EADDRINUSE), R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {StartupError::os(EACCES), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {StartupError::os(ENOENT), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {StartupError::os(EMFILE), R"(Os { code: 24, kind: Uncategorized, message: "Too many open files" })"},
      {StartupError::custom(ErrorKind::InvalidData, "section end \"-----END X-----\" missing"),
       R"(Custom { kind: InvalidData, error: "section end \"-----END X-----\" missing" })"},
      {StartupError::with_message(ErrorKind::InvalidInput, "a\nb"),
       R"(Error { kind: InvalidInput, message: "a\nb" })"},
      {StartupError::kind_only(ErrorKind::NotFound), "Kind(NotFound)"},
      {StartupError::address_syntax(), "AddrParseError(Socket)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.rendering(), c.rendering);
  }
}

TEST(StartupErrorTest, QuotingEscapesBackslashesQuotesAndControls) {
  EXPECT_EQ(quoted("a\\b\"c\td\r\x01"), R"("a\\b\"c\td\r\u{1}")");
}

}  // namespace
}  // namespace stavora::common
