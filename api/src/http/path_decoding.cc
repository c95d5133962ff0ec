#include "http/path_decoding.h"

#include <cstddef>

namespace stavora::http {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The well-formed sequence starting at `pos`, or the maximal subpart of one when
// `valid` is false (at least one byte, so callers always make progress).
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};

Utf8Sequence next_sequence(std::string_view s, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {1, true};

  // Ranges follow the table of well-formed byte sequences: only the second byte has
  // a range narrower than 80..BF, which rules out overlongs, surrogates and values
  // above U+10FFFF.
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    continuation = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
  } else if (lead == 0xF0) {
    continuation = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3;
    high = 0x8F;
  } else {
    return {1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < continuation; ++k) {
    if (pos + length >= s.size()) return {length, false};
    const auto byte = static_cast<unsigned char>(s[pos + length]);
    if (byte < low || byte > high) return {length, false};
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte an escape at `pos` stands for, or -1 when there is no well-formed escape.
int escape_at(std::string_view s, std::size_t pos) noexcept {
  if (s[pos] != '%' || s.size() - pos < 3) return -1;
  const int high = hex_value(s[pos + 1]);
  const int low = hex_value(s[pos + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

template <typename KeepEscaped>
std::string percent_decode(std::string_view text, KeepEscaped keep_escaped) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int byte = escape_at(text, i);
    if (byte < 0) {
      bytes.push_back(text[i]);
      ++i;
    } else {
      if (keep_escaped(static_cast<char>(byte))) {
        bytes.append(text.substr(i, 3));
      } else {
        bytes.push_back(static_cast<char>(byte));
      }
      i += 3;
    }
  }
  return to_valid_utf8_lossy(bytes);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = next_sequence(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence seq = next_sequence(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append(replacement_character);
    }
    i += seq.length;
  }
  return out;
}

std::string decode_path_for_matching(std::string_view path) {
  return percent_decode(path, [](char c) { return c == '%' || c == '/' || c == '+'; });
}

std::string decode_remainder(std::string_view text) {
  return percent_decode(text, [](char) { return false; });
}

}  // namespace stavora::http
