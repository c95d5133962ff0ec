/*
 * Checks how a comma-separated list of directives becomes a filter, and how that filter answers
 * whether a record of a given level and target is admitted. A second test reads the highest level
 * the filter can admit, as a number from 0 for off to 5 for trace.
 */
#include "main/log_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

TEST(LogFilterTest, LongestMatchingNameDecides) {
  struct Case {
    std::string directives;
    LogLevel level;
    std::string target;
    bool enabled;
  };
  // Names are compared as plain, case-sensitive prefixes of the target, so stavora_api_new also
  // governs stavora_api_newer. With "stavora_api=trace,stavora_api_new=warn" both names fit the
  // target stavora_api_new; the longer one sets warn, so an Info record is dropped although the
  // shorter one would admit it. Entries with an unknown level or a second equals sign are skipped,
  // and the remaining ones still count.
  const Case cases[] = {
      // The system's own directives.
      {"stavora_api=info", LogLevel::Info, "stavora_api_new", true},
      {"stavora_api=info", LogLevel::Error, "stavora_api_new", true},
      {"stavora_api=info", LogLevel::Debug, "stavora_api_new", false},
      {"stavora_api=debug", LogLevel::Debug, "stavora_api_new", true},
      {"stavora_api=debug", LogLevel::Trace, "stavora_api_new", false},
      {"stavora_api=trace", LogLevel::Trace, "stavora_api_new", true},
      {"stavora_api=info", LogLevel::Info, "stavora_api", true},
      // Other targets match no directive and are dropped at every level.
      {"stavora_api=trace", LogLevel::Error, "hyper::proto", false},
      {"stavora_api=trace", LogLevel::Error, "stavora_ap", false},
      {"stavora_api=trace", LogLevel::Error, "Stavora_api_new", false},
      // Longest name first, whatever the order given.
      {"stavora_api=trace,stavora_api_new=warn", LogLevel::Info, "stavora_api_new", false},
      {"stavora_api_new=warn,stavora_api=trace", LogLevel::Info, "stavora_api_newer", false},
      {"stavora_api_new=warn,stavora_api=trace", LogLevel::Info, "stavora_api_x", true},
      // A directive without a name matches every target.
      {"info,h2=off", LogLevel::Info, "anything", true},
      {"info,h2=off", LogLevel::Error, "h2::codec", false},
      {"warn", LogLevel::Warn, "x", true},
      {"warn", LogLevel::Info, "x", false},
      {"=debug", LogLevel::Debug, "x", true},
      // A bare name admits every level of it; level names ignore case.
      {"stavora_api", LogLevel::Trace, "stavora_api_new", true},
      {"stavora_api=INFO", LogLevel::Info, "stavora_api_new", true},
      {"stavora_api=", LogLevel::Trace, "stavora_api_new", true},
      // Nothing usable: errors only, for every target.
      {"", LogLevel::Error, "x", true},
      {"", LogLevel::Warn, "x", false},
      {"stavora_api=loud,a=b=c", LogLevel::Warn, "stavora_api_new", false},
      {",,stavora_api=loud,,warn", LogLevel::Warn, "stavora_api_new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives + " / " + c.target + " / " + std::string(level_name(c.level)));
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilterTest, MaximumLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(LogFilter::parse("stavora_api=info").max_level(), 3);
  EXPECT_EQ(LogFilter::parse("stavora_api=debug").max_level(), 4);
  EXPECT_EQ(LogFilter::parse("stavora_api=trace").max_level(), 5);
  // The highest of all directives wins, whichever target it belongs to: warn is 2, debug is 4 and
  // off is 0, so the result is 4.
  EXPECT_EQ(LogFilter::parse("a=warn,b=debug,c=off").max_level(), 4);
  EXPECT_EQ(LogFilter::parse("off").max_level(), 0);
  // An empty list falls back to errors only, hence 1, whereas an explicit "off" gives 0.
  EXPECT_EQ(LogFilter::parse("").max_level(), 1);
}

}  // namespace
}  // namespace stavora::main
