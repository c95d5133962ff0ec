// Turns raw bytes from outside the process (command-line words, request paths, file
// contents) into text that can always be shown: each invalid UTF-8 sequence becomes one U+FFFD, the way most tools render it.
#pragma once

#include <string>
#include <string_view>

namespace stavora::common {

inline constexpr char32_t replacement_character = U'\uFFFD';

bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes UTF-8; every maximal subpart of an ill-formed sequence becomes one U+FFFD, so
// "\xF0\x9F" (a cut-off four-byte sequence) gives one replacement and "\xFF\xFE" gives two.
std::u32string decode_utf8_lossy(std::string_view bytes);

// The length of the well-formed sequence at the start of `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view text);

// `bytes` with every ill-formed sequence replaced by U+FFFD, as decode_utf8_lossy does;
// valid input comes back unchanged.
std::string to_valid_utf8_lossy(std::string_view bytes);

// `text` as a diagnostic rendering shows it: in double quotes, with quotes, backslashes,
// control and invisible characters escaped (\n, \t, \u{..}), and bytes that are not UTF-8
// as \x.. .
std::string debug_quoted(std::string_view text);

}  // namespace stavora::common
