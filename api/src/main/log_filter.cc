/*
 * Turns a comma-separated directive string into a sorted list and decides which records pass it.
 * `LogFilter::parse` cuts the string at commas and has `parse_directive` read each piece.
 * `enabled` walks the list from its end, so the sort made in `parse` is what lets the longest
 * matching name win.
 */
#include "main/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace stavora::main {

std::optional<int> parse_filter_level(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 6> names = {"off", "error", "warn", "info", "debug", "trace"};
  // The index is the result, so the order of `names` must follow the numbers of `LogLevel`: "WARN"
  // matches at 2. Only `text` is lowered, so the table must stay in lower case.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::ranges::equal(text, names[i], [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

namespace {

constexpr int most_verbose = static_cast<int>(LogLevel::Trace);

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<LogDirective> parse_directive(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (const auto level = parse_filter_level(text)) return LogDirective{"", *level};
    return LogDirective{std::string(text), most_verbose};
  }
  const std::string_view name = text.substr(0, equals);
  const std::string_view level_text = trim(text.substr(equals + 1));
  // "a=b=c" is skipped whole, while "a=" counts as plain "a" and admits up to trace.
  if (level_text.find('=') != std::string_view::npos) return std::nullopt;
  if (level_text.empty()) return LogDirective{std::string(name), most_verbose};
  const auto level = parse_filter_level(level_text);
  if (!level) return std::nullopt;
  return LogDirective{std::string(name), *level};
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view part = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (part.empty()) continue;
    if (auto directive = parse_directive(part)) filter.directives_.push_back(std::move(*directive));
  }
  if (filter.directives_.empty()) {
    filter.directives_.push_back({"", static_cast<int>(LogLevel::Error)});
  }
  // Stable, so of two directives with equally long names the later one is tried first.
  std::ranges::stable_sort(filter.directives_, {}, [](const LogDirective& d) { return d.name.size(); });
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  // With "info,stavora_api=debug" the target stavora_api_new meets the debug entry first, so Debug
  // (4) passes and Trace (5) does not; the empty name, sorted first, is tried last.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (target.starts_with(it->name)) return static_cast<int>(level) <= it->level;
  }
  return false;
}

int LogFilter::max_level() const noexcept {
  // Stays 0 when every directive is "off", which is below the number of each `LogLevel`.
  int max = 0;
  for (const LogDirective& directive : directives_) max = std::max(max, directive.level);
  return max;
}

}  // namespace stavora::main
