/*
 * Follows logging from the flags to the line that is written: the filter directive, the timestamp
 * text, the layout of a line, and finally the logging macros with a logger installed. The first
 * three tests call plain functions and compare strings. The fixture tests set environment
 * variables, install the logger, log a few records, read back what reached standard error, and
 * turn the comparison into an exit status.
 */
#include "main/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

constexpr std::time_t may_first = 1714558830;  // 2024-05-01T10:20:30Z

// Trace wins when debug is set too. The systemd flag leaves the directive alone; its effect is the
// missing timestamp seen in the installed-logger tests.
TEST(LoggerTest, DirectiveFollowsTheFlags) {
  EXPECT_EQ(log_directive({}), "stavora_api=info");
  EXPECT_EQ(log_directive({.systemd = true}), "stavora_api=info");
  EXPECT_EQ(log_directive({.debug = true}), "stavora_api=debug");
  EXPECT_EQ(log_directive({.trace = true}), "stavora_api=trace");
  EXPECT_EQ(log_directive({.debug = true, .trace = true}), "stavora_api=trace");
}

TEST(LoggerTest, TimestampIsRfc3339InUtc) {
  struct Case {
    std::time_t time;
    std::string text;
  };
  // Covers the epoch itself, the last second of a leap day in a century year that is divisible by
  // 400, and the last second that fits a four-digit year.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {may_first, "2024-05-01T10:20:30Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_rfc3339(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LoggerTest, LineLayout) {
  constexpr auto never = ColourChoice::Never;
  constexpr auto always = ColourChoice::Always;
  struct Case {
    LogLevel level;
    std::string_view target;
    std::string_view message;
    std::optional<std::time_t> timestamp;
    ColourChoice colour;
    std::string line;
  };
  // Level names are padded to five characters, and the blank after INFO or WARN lies inside the
  // colour codes. An empty target also drops the space before it. Each newline in a message is
  // followed by four spaces, so "first\nsecond\n" ends with a line that holds nothing but those
  // spaces.
  const Case cases[] = {
      {LogLevel::Info, "stavora_api_new", "worker ready", may_first, never,
       "[2024-05-01T10:20:30Z INFO  stavora_api_new] worker ready\n"},
      {LogLevel::Info, "stavora_api_new", "worker ready", std::nullopt, never,
       "[INFO  stavora_api_new] worker ready\n"},
      {LogLevel::Error, "stavora_api_new", "x", std::nullopt, never, "[ERROR stavora_api_new] x\n"},
      {LogLevel::Warn, "stavora_api_new", "x", std::nullopt, never, "[WARN  stavora_api_new] x\n"},
      {LogLevel::Debug, "stavora_api_new", "x", std::nullopt, never, "[DEBUG stavora_api_new] x\n"},
      {LogLevel::Trace, "", "x", may_first, never, "[2024-05-01T10:20:30Z TRACE] x\n"},
      {LogLevel::Info, "t", "first\nsecond\n", std::nullopt, never, "[INFO  t] first\n    second\n    \n"},
      {LogLevel::Info, "stavora_api_new", "", std::nullopt, never, "[INFO  stavora_api_new] \n"},
      {LogLevel::Info, "stavora_api_new", "worker ready", may_first, always,
       "\x1b[90m[\x1b[0m2024-05-01T10:20:30Z \x1b[32mINFO \x1b[0m stavora_api_new\x1b[90m]\x1b[0m worker ready\n"},
      {LogLevel::Error, "stavora_api_new", "a\nb", std::nullopt, always,
       "\x1b[90m[\x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m stavora_api_new\x1b[90m]\x1b[0m a\n    b\n"},
      {LogLevel::Warn, "", "x", std::nullopt, always, "\x1b[90m[\x1b[0m\x1b[33mWARN \x1b[0m\x1b[90m]\x1b[0m x\n"},
      {LogLevel::Debug, "t", "x", std::nullopt, always, "\x1b[90m[\x1b[0m\x1b[34mDEBUG\x1b[0m t\x1b[90m]\x1b[0m x\n"},
      {LogLevel::Trace, "t", "x", std::nullopt, always, "\x1b[90m[\x1b[0m\x1b[36mTRACE\x1b[0m t\x1b[90m]\x1b[0m x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(log_line(c.level, c.target, c.message, c.timestamp, c.colour), c.line);
  }
}

// The installed logger is process-wide and installed once, so each of these runs in a
// child process whose standard error is a file; the child reports a mismatch on the
// original standard error and through its exit status.
class InstalledLoggerTest : public testing::Test {
 protected:
  // Counts how often a log argument was evaluated. It has to stay 0 for records below the active
  // level, which shows that the macros skip the arguments as well as the output.
  static int evaluations;

  static int count_evaluation() { return ++evaluations; }

  // Points standard error at a fresh file and returns the original one.
  static int capture_stderr() {
    // The copy must be made before dup2 replaces descriptor 2, as it is what report later writes
    // to.
    const int original = ::dup(2);
    // A tmpfile is open for both reading and writing, so captured can read back through the same
    // descriptor that the logger writes to.
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), 2);
    return original;
  }

  // Reads and writes on descriptor 2 share one file offset, which the logged lines leave at the
  // end, hence the seek to the start. Reading to the end puts the offset back there.
  static std::string captured() {
    std::string text;
    char buffer[4096];
    ::lseek(2, 0, SEEK_SET);
    // A result of 0 at the end of the file or -1 on failure ends the loop. The length is passed
    // along because read adds no terminating zero.
    for (ssize_t n; (n = ::read(2, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Writes to the saved descriptor, since descriptor 2 is the capture file or already closed by
  // now. The return value becomes the exit status that the parent expects to be 0.
  static int report(int original, bool ok, const std::string& text) {
    if (!ok) {
      const std::string message = "unexpected output: [" + text + "]\n";
      (void)!::write(original, message.data(), message.size());
    }
    return ok ? 0 : 1;
  }
};

int InstalledLoggerTest::evaluations = 0;

// The variables are set before install_logger so that it has to cope with them: the filter
// variable ends up as "stavora_api=info" in place of "trace", and an empty CLICOLOR_FORCE does not
// force colour into a file.
TEST_F(InstalledLoggerTest, WritesAdmittedRecordsWithTimestamp) {
  // The block runs in the child. It leaves through _Exit, which hands over the status without
  // running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        const int original = capture_stderr();
        ::setenv(log_filter_variable, "trace", 1);  // from outside: must change nothing
        ::unsetenv(log_style_variable);
        ::setenv("CLICOLOR_FORCE", "", 1);
        ::setenv("TZ", "America/New_York", 1);
        install_logger(Flags{});
        const std::time_t before = std::time(nullptr);
        STAVORA_LOG_INFO("worker {}", "ready");
        const std::time_t after = std::time(nullptr);
        STAVORA_LOG_DEBUG("hidden {}", count_evaluation());
        STAVORA_LOG_TRACE("hidden {}", count_evaluation());
        const std::string text = captured();
        // The timestamp is the UTC time of the write, whatever TZ says.
        bool timestamp_ok = false;
        for (std::time_t t = before; t <= after; ++t) {
          std::string expected = "[";
          append_rfc3339(expected, t);
          // One matching second between before and after is enough, so a clock tick during the
          // logging call does not fail the test.
          timestamp_ok = timestamp_ok || text == expected + " INFO  stavora_api_new] worker ready\n";
        }
        const char* filter = std::getenv(log_filter_variable);
        const bool ok = timestamp_ok && evaluations == 0 && filter != nullptr &&
                        std::string(filter) == "stavora_api=info" && log_max_level.load() == 3;
        std::_Exit(report(original, ok, text));
      },
      testing::ExitedWithCode(0), "");
}

// Standard error is a file here, so the colour comes from the style variable alone. Debug admits
// the first record and drops the trace one, and systemd removes the timestamp.
TEST_F(InstalledLoggerTest, DebugWithoutTimestampInColour) {
  EXPECT_EXIT(
      {
        const int original = capture_stderr();
        ::setenv(log_style_variable, "always", 1);
        install_logger(Flags{.debug = true, .systemd = true});
        STAVORA_LOG_DEBUG("multi\nline {}", 2);
        STAVORA_LOG_TRACE("hidden");
        const std::string text = captured();
        const bool ok =
            text == "\x1b[90m[\x1b[0m\x1b[34mDEBUG\x1b[0m stavora_api_new\x1b[90m]\x1b[0m multi\n    line 2\n";
        std::_Exit(report(original, ok, text));
      },
      testing::ExitedWithCode(0), "");
}

// Escapes are removed from the format text as well as from the inserted argument: the colour codes
// around "red" and the whole title sequence vanish, leaving "ared z". The output is read before
// descriptor 2 is closed, because captured reads through that descriptor.
TEST_F(InstalledLoggerTest, WithoutColourEscapesInMessagesAreRemoved) {
  EXPECT_EXIT(
      {
        const int original = capture_stderr();
        ::setenv(log_style_variable, "never", 1);
        install_logger(Flags{.systemd = true, .trace = true});
        STAVORA_LOG_TRACE("a\x1b[31mred\x1b[0m {}", "\x1b]0;title\x07z");
        const std::string text = captured();
        const bool ok = text == "[TRACE stavora_api_new] ared z\n" && log_max_level.load() == 5;
        // A closed standard error loses the line without disturbing the caller.
        ::close(2);
        STAVORA_LOG_INFO("lost");
        std::_Exit(report(original, ok, text));
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace stavora::main
