// The process-wide logger: a level check that costs one comparison, then the filter, the
// line layout and one write to standard error per record. Installed once at start-up,
// before any listener exists, and never changed afterwards.
//
//   STAVORA_LOG_INFO("Listening on {} for http", address);
#pragma once

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "main/colour.h"
#include "main/flags.h"
#include "main/log_filter.h"
#include "main/log_format.h"
#include "main/log_level.h"

namespace stavora::main {

// Every record of the system carries this target.
inline constexpr std::string_view log_target = "stavora_api_new";

// The environment variable the filter is read from; start-up overwrites it with the one
// directive chosen from the flags, so a value from outside has no effect.
inline constexpr const char* log_filter_variable = "STAVORA_LOG";

// The global maximum level, 0 until the logger is installed so that nothing is written
// before. Stored once, on the main thread before any thread that logs is started or given
// work; every logging call reads it, relaxed, since it never changes afterwards.
inline std::atomic<int> log_max_level{0};

// "stavora_api=trace", "stavora_api=debug" or "stavora_api=info"; trace wins over debug.
std::string_view log_directive(const Flags& flags) noexcept;

struct LoggerSettings {
  LogFilter filter;
  bool timestamps = true;
  ColourChoice colour = ColourChoice::Never;
  int fd = 2;
};

// Stores the directive into the filter variable, builds the settings from the process
// environment and whether standard error is a terminal, and installs them. Call once.
void install_logger(const Flags& flags);

// Installs given settings and sets the global maximum level from their filter.
void install_logger(LoggerSettings settings);

// Appends one whole line: "[", the timestamp when given, the level padded to 5, the
// target when not empty, "] ", the message with its continuation lines indented by 4
// spaces, and a line feed. With Always the brackets and the level are coloured.
void append_log_line(std::string& out, LogLevel level, std::string_view target, std::string_view message,
                     std::optional<std::time_t> timestamp, ColourChoice colour);

std::string log_line(LogLevel level, std::string_view target, std::string_view message,
                     std::optional<std::time_t> timestamp, ColourChoice colour);

// Writes all of `bytes` to `fd` with write(2), going on after a short write so that no line
// is cut. Failures are ignored: a lost line must not disturb the caller.
void write_all(int fd, std::string_view bytes) noexcept;

// RFC 3339 in UTC with whole seconds, such as 2024-05-01T10:20:30Z.
void append_rfc3339(std::string& out, std::time_t time);

namespace log_detail {

bool admits(LogLevel level, std::string_view target) noexcept;

// The calling thread's message buffer, cleared and reused for every record.
std::string& message_buffer() noexcept;

// Lays the record out in the thread's line buffer and writes it with one write(2).
void write_record(LogLevel level, std::string_view target, std::string_view message);

// Logging never reports a failure: a record that cannot be formatted (out of memory) is lost.
template <typename... Args>
void log(LogLevel level, std::string_view format, const Args&... args) noexcept {
  if (!admits(level, log_target)) return;
  try {
    std::string& message = message_buffer();
    message.clear();
    format_into(message, format, args...);
    write_record(level, log_target, message);
  } catch (...) {
  }
}

}  // namespace log_detail
}  // namespace stavora::main

// The arguments are not evaluated, and nothing is formatted, unless the level passes.
#define STAVORA_LOG(level, ...)                                                                  \
  do {                                                                                           \
    if (static_cast<int>(level) <= ::stavora::main::log_max_level.load(std::memory_order_relaxed)) \
      ::stavora::main::log_detail::log((level), __VA_ARGS__);                                    \
  } while (false)

#define STAVORA_LOG_ERROR(...) STAVORA_LOG(::stavora::main::LogLevel::Error, __VA_ARGS__)
#define STAVORA_LOG_WARN(...) STAVORA_LOG(::stavora::main::LogLevel::Warn, __VA_ARGS__)
#define STAVORA_LOG_INFO(...) STAVORA_LOG(::stavora::main::LogLevel::Info, __VA_ARGS__)
#define STAVORA_LOG_DEBUG(...) STAVORA_LOG(::stavora::main::LogLevel::Debug, __VA_ARGS__)
#define STAVORA_LOG_TRACE(...) STAVORA_LOG(::stavora::main::LogLevel::Trace, __VA_ARGS__)
