// The message formatter of the logger: "{}" placeholders filled in order by the arguments,
// appended to a caller's buffer so that a reused buffer formats without allocating.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace stavora::main {

// One argument with its type erased, so the scanning of the format is compiled once.
struct FormatArgument {
  const void* value;
  void (*append)(std::string& out, const void* value);
};

// "{}" takes the next argument ("{}" stays as it is when none is left); "{{" and "}}"
// write one brace.
void format_erased(std::string& out, std::string_view format, std::span<const FormatArgument> arguments);

void append_signed(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_floating(std::string& out, double value);
void append_streamed(std::string& out, const void* value, void (*write)(std::ostream&, const void*));

template <typename T>
void append_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    out += value != nullptr ? std::string_view(value) : std::string_view("(null)");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::signed_integral<T>) {
    append_signed(out, value);
  } else if constexpr (std::unsigned_integral<T>) {
    append_unsigned(out, value);
  } else if constexpr (std::floating_point<T>) {
    append_floating(out, static_cast<double>(value));
  } else if constexpr (requires { value.to_string(); }) {
    out += value.to_string();
  } else if constexpr (requires { to_string(value); }) {
    out += to_string(value);
  } else if constexpr (requires(std::ostream& stream) { stream << value; }) {
    append_streamed(out, &value, [](std::ostream& stream, const void* erased) {
      stream << *static_cast<const T*>(erased);
    });
  } else {
    static_assert(sizeof(T) == 0, "a log argument must be text, a number, or have to_string or operator<<");
  }
}

template <typename... Args>
void format_into(std::string& out, std::string_view format, const Args&... args) {
  const std::array<FormatArgument, sizeof...(Args)> erased = {FormatArgument{
      &args, [](std::string& buffer, const void* value) {
        append_value(buffer, *static_cast<const Args*>(value));
      }}...};
  format_erased(out, format, erased);
}

}  // namespace stavora::main
