/*
 * Turns a time into GMT date text; both public functions share one formatter, and the current-time
 * one caches its text per thread, so it needs no lock.
 */
#include "http/http_date.h"

#include <array>
#include <cstdio>

namespace stavora::http {

namespace {
// Indexed by tm_wday, where Sunday is 0; fixed English names keep the locale out of the text.
constexpr std::array<const char*, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::size_t format_into(char (&out)[32], std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  // A four-digit year gives 29 characters, which fit in the 32 bytes with the terminating null.
  const int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              day_names[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                              month_names[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

std::string_view http_date_now() {
  thread_local std::time_t formatted_second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  // Tests for inequality, so a clock set back also refreshes the text.
  if (now != formatted_second) {
    length = format_into(text, now);
    formatted_second = now;
  }
  return {text, length};
}

std::string format_http_date(std::time_t when) {
  char text[32];
  return std::string(text, format_into(text, when));
}

}  // namespace stavora::http
