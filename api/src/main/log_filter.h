// The logger's filter: directives of the form name=level, matched against a record's
// target by the longest name that is a byte prefix of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/log_level.h"

namespace stavora::main {

// "off", "error" .. "trace" in any case, as a filter level number 0..5.
std::optional<int> parse_filter_level(std::string_view text) noexcept;

struct LogDirective {
  std::string name;  // empty: matches every target
  int level = 0;     // the most verbose level number admitted; 0 admits nothing
};

class LogFilter {
 public:
  // Comma-separated directives: "name=level", "level" (every target) or "name" (every
  // level of that name). Level names are case-insensitive and include "off". Malformed
  // directives are skipped; no directive at all gives "error" for every target.
  static LogFilter parse(std::string_view directives);

  // The longest matching name decides; a target no directive matches is dropped. The
  // prefix is not cut at module boundaries, so "stavora_api" matches "stavora_api_new".
  bool enabled(LogLevel level, std::string_view target) const noexcept;

  // The most verbose level any directive admits: the global maximum level.
  int max_level() const noexcept;

  const std::vector<LogDirective>& directives() const noexcept { return directives_; }

 private:
  std::vector<LogDirective> directives_;  // by name length, shortest first
};

}  // namespace stavora::main
