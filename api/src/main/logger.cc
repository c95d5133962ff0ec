/*
 * Keeps the one set of logger settings and carries each admitted record from its message to the
 * file descriptor. `install_logger` must run first: until it has stored `installed`, `admits`
 * refuses and `write_record` returns at once. After that a logging call formats into its thread's
 * message buffer, `write_record` lays the line out in a second buffer of the same thread, and
 * `write_all` sends it. Neither buffer is shared between threads, so this path takes no lock.
 */
#include "main/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace stavora::main {
namespace {

// Written by install_logger on the main thread before any thread that logs is started or
// given work, read-only afterwards.
std::optional<LoggerSettings> installed;

// A buffer that once held an unusually long record is given back rather than kept.
constexpr std::size_t kept_buffer_capacity = 64 * 1024;

constexpr std::string_view sgr_reset = "\x1b[0m";
constexpr std::string_view sgr_bracket = "\x1b[90m";

std::string_view level_style(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "\x1b[1m\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Trace: return "\x1b[36m";
  }
  return "";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, ColourChoice colour) {
  if (colour == ColourChoice::Always) out += style;
  out += text;
  if (colour == ColourChoice::Always) out += sgr_reset;
}

// 5 at width 2 gives "05"; a value wider than `width` is written whole, and a negative one gets no
// zeros.
void append_padded(std::string& out, int value, int width) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<int>(result.ptr - digits);
  if (value >= 0 && length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, result.ptr);
}

void release_if_large(std::string& buffer) {
  // `clear` would keep the capacity; swapping with an empty temporary frees it.
  if (buffer.capacity() > kept_buffer_capacity) std::string().swap(buffer);
}

thread_local std::string message_storage;
thread_local std::string line_storage;

}  // namespace

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // Any other error, or a write of zero bytes, gives up the rest instead of looping for ever.
      return;
    }
  }
}

std::string_view log_directive(const Flags& flags) noexcept {
  if (flags.trace) return "stavora_api=trace";
  if (flags.debug) return "stavora_api=debug";
  return "stavora_api=info";
}

void install_logger(const Flags& flags) {
  // A string, because setenv needs the terminating null that a view does not promise.
  const std::string directive(log_directive(flags));
  ::setenv(log_filter_variable, directive.c_str(), 1);
  const auto filter_text = process_environment(log_filter_variable);
  LoggerSettings settings{
      .filter = LogFilter::parse(filter_text.value_or("")),
      .timestamps = !flags.systemd,
      .colour = decide_log_colour(process_environment, ::isatty(2) == 1),
      .fd = 2,
  };
  install_logger(std::move(settings));
}

void install_logger(LoggerSettings settings) {
  // Read before `settings` is moved from, and stored last, so the level check opens only once the
  // settings are in place.
  const int max_level = settings.filter.max_level();
  installed = std::move(settings);
  log_max_level.store(max_level, std::memory_order_release);
}

void append_rfc3339(std::string& out, std::time_t time) {
  std::tm utc{};
  // Null means the year does not fit the calendar fields; nothing is appended then.
  if (::gmtime_r(&time, &utc) == nullptr) return;
  // `tm_year` counts from 1900 and `tm_mon` from 0: 124 and 4 give 2024-05.
  append_padded(out, utc.tm_year + 1900, 4);
  out += '-';
  append_padded(out, utc.tm_mon + 1, 2);
  out += '-';
  append_padded(out, utc.tm_mday, 2);
  out += 'T';
  append_padded(out, utc.tm_hour, 2);
  out += ':';
  append_padded(out, utc.tm_min, 2);
  out += ':';
  append_padded(out, utc.tm_sec, 2);
  out += 'Z';
}

void append_log_line(std::string& out, LogLevel level, std::string_view target, std::string_view message,
                     std::optional<std::time_t> timestamp, ColourChoice colour) {
  bool first = true;
  // Writes the opening bracket before the first item and a space before each later one, so the
  // line begins the same way with or without a timestamp.
  const auto open_item = [&] {
    if (first) {
      append_styled(out, sgr_bracket, "[", colour);
      first = false;
    } else {
      out += ' ';
    }
  };
  if (timestamp) {
    open_item();
    append_rfc3339(out, *timestamp);
  }
  open_item();
  std::string_view name = level_name(level);
  if (colour == ColourChoice::Always) out += level_style(level);
  out += name;
  // Level names must not exceed 5 characters, or this unsigned difference wraps. INFO gets one
  // space here and one from the next item: "[INFO  stavora_api_new] ".
  out.append(5 - name.size(), ' ');
  if (colour == ColourChoice::Always) out += sgr_reset;
  if (!target.empty()) {
    open_item();
    out += target;
  }
  append_styled(out, sgr_bracket, "]", colour);
  out += ' ';
  for (const char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
}

std::string log_line(LogLevel level, std::string_view target, std::string_view message,
                     std::optional<std::time_t> timestamp, ColourChoice colour) {
  std::string line;
  append_log_line(line, level, target, message, timestamp, colour);
  return line;
}

namespace log_detail {

bool admits(LogLevel level, std::string_view target) noexcept {
  return installed.has_value() && installed->filter.enabled(level, target);
}

std::string& message_buffer() noexcept { return message_storage; }

void write_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!installed) return;
  const LoggerSettings& settings = *installed;
  std::string& line = line_storage;
  line.clear();
  std::optional<std::time_t> timestamp;
  if (settings.timestamps) timestamp = std::time(nullptr);
  append_log_line(line, level, target, message, timestamp, settings.colour);
  // Applied to the finished line, since escape sequences can also come in with the message.
  if (settings.colour == ColourChoice::Never) strip_escape_sequences(line);
  write_all(settings.fd, line);
  release_if_large(line);
  // Must follow the write, because `log` passes a `message` that points into this buffer.
  release_if_large(message_storage);
}

}  // namespace log_detail
}  // namespace stavora::main
