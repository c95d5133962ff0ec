// ASCII character tests and case mapping for protocol text (header names, schemes, URL
// escapes, chunk sizes): independent of the locale, constexpr, and as cheap as the
// comparisons they stand for, so the per-byte loops of the parsers can use them.
#pragma once

#include <string>
#include <string_view>

namespace stavora::common {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }

constexpr bool is_hex_digit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit of either case, or -1 when `c` is none.
constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The upper-case hex digit of a value from 0 to 15, as percent-encoding writes it.
constexpr char upper_hex_digit(unsigned value) noexcept { return "0123456789ABCDEF"[value & 0x0F]; }

// `c` with A-Z mapped to a-z; every other byte, non-ASCII included, stays as it is.
constexpr char to_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = to_lower(c);
  return lower;
}

}  // namespace stavora::common
