/*
 * Percent-decodes path text in one pass and repairs the result to valid UTF-8, with each caller's
 * predicate choosing which escapes stay encoded.
 */
#include "http/path_decoding.h"

#include "common/ascii.h"
#include "common/utf8.h"

#include <cstddef>

namespace stavora::http {

namespace {

// The byte an escape at `pos` stands for, or -1 when there is no well-formed escape.
int escape_at(std::string_view s, std::size_t pos) noexcept {
  // `pos` must lie inside `s`, since the byte there is read before the length is checked.
  if (s[pos] != '%' || s.size() - pos < 3) return -1;
  const int high = common::hex_value(s[pos + 1]);
  const int low = common::hex_value(s[pos + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool is_plain_ascii(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c == '%' || c >= 0x80) return false;
  }
  return true;
}

template <typename KeepEscaped>
std::string percent_decode(std::string_view text, KeepEscaped keep_escaped) {
  // Nearly every path has nothing to decode and nothing to repair.
  if (is_plain_ascii(text)) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int byte = escape_at(text, i);
    if (byte < 0) {
      // Only the '%' of a malformed escape is copied, so "%%41" still decodes to "%A".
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
  // Checked only after decoding, as one character may span several escapes: "%C3%A9" is a single
  // two-byte character.
  if (common::is_valid_utf8(bytes)) return bytes;
  return common::to_valid_utf8_lossy(bytes);
}

}  // namespace

std::string decode_path_for_matching(std::string_view path) {
  // Kept encoded, "%2F" stays distinct from a literal '/', and "%252F" does not turn into "%2F".
  return percent_decode(path, [](char c) { return c == '%' || c == '/' || c == '+'; });
}

std::string decode_remainder(std::string_view text) {
  return percent_decode(text, [](char) { return false; });
}

}  // namespace stavora::http
