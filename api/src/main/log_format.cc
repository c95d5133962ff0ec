/*
 * Expands a message format in one left-to-right pass and holds the number and stream writers
 * behind it. Each argument brings its own `append` function, which reaches `append_number` for
 * numbers and, through `append_streamed`, an `AppendBuffer` for types that only have operator<<.
 * All of them add to the caller's string and never clear it.
 */
#include "main/log_format.h"

#include <charconv>
#include <streambuf>

namespace stavora::main {
namespace {

// Lets operator<< write straight into the format buffer instead of a string stream.
class AppendBuffer : public std::streambuf {
 public:
  explicit AppendBuffer(std::string& out) : out_(out) {}

 protected:
  // The buffer sets no put area, so single characters arrive here; returning eof would mark the
  // stream as failed.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    out_.append(text, static_cast<std::size_t>(count));
    return count;
  }

 private:
  std::string& out_;
};

template <typename Number>
void append_number(std::string& out, Number value) {
  // Holds the widest values, 20 characters for an integer and 24 for a double, so the error code
  // needs no check.
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void format_erased(std::string& out, std::string_view format, std::span<const FormatArgument> arguments) {
  std::size_t next = 0;
  // "{{{}}}" with the argument 7 gives "{7}": each matched pair skips its second character.
  // Surplus arguments are ignored.
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char following = i + 1 < format.size() ? format[i + 1] : '\0';
    if (c == '{' && following == '}' && next < arguments.size()) {
      arguments[next].append(out, arguments[next].value);
      ++next;
      ++i;
    } else if ((c == '{' && following == '{') || (c == '}' && following == '}')) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
}

void append_signed(std::string& out, std::int64_t value) { append_number(out, value); }
void append_unsigned(std::string& out, std::uint64_t value) { append_number(out, value); }
void append_floating(std::string& out, double value) { append_number(out, value); }

void append_streamed(std::string& out, const void* value, void (*write)(std::ostream&, const void*)) {
  AppendBuffer buffer(out);
  std::ostream stream(&buffer);
  write(stream, value);
}

}  // namespace stavora::main
