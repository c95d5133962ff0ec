/*
 * Decodes, checks, encodes and escapes UTF-8 around one strict decoder that examines a single
 * sequence at a time. The readers loop over it and advance by the length it reports, which is at
 * least one byte even for invalid input, so every loop ends. Lossy cleaning decodes to code
 * points, puts U+FFFD where a step was invalid, and encodes the result again. The quoted rendering
 * uses the same decoder but keeps invalid bytes visible as escapes.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace stavora::common {
namespace {

struct DecodeStep {
  std::size_t length;  // bytes consumed: the whole sequence, or its maximal invalid subpart
  bool valid;
  // 0 when the step is invalid, which is also what a valid NUL byte gives, so `valid` has to be
  // tested first.
  char32_t code_point;
};

// Byte ranges follow the table of well-formed UTF-8: the second byte's range is narrowed
// after E0, ED, F0 and F4 so that overlong forms, surrogates and values above U+10FFFF are
// rejected at the earliest byte that proves them wrong.
DecodeStep decode_one(std::string_view bytes, std::size_t pos) noexcept {
  // `pos` must lie inside `bytes`; the callers check for the end before each call.
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t trailing = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // No sequence starts with these bytes: 80 to BF only continue one, C0 and C1 could only begin
    // overlong forms, and F5 upwards would pass U+10FFFF.
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    // The input ends inside the sequence: for F0 9F this returns at i = 2, so both bytes count as
    // one invalid step.
    if (pos + i >= bytes.size()) return {i, false, 0};
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    // The offending byte is not consumed, since it may start a sequence of its own: E2 41 gives an
    // invalid step of length 1, and then a valid 'A'.
    if (byte < low || byte > high) return {i, false, 0};
    // The narrowed range holds for the second byte only; later ones may be anything from 80 to BF.
    low = 0x80;
    high = 0xBF;
    // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {trailing + 1, true, code_point};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const DecodeStep step = decode_one(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string text;
  // Each step takes at least one byte and adds one code point, so the byte count is an upper
  // bound.
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const DecodeStep step = decode_one(bytes, pos);
    text += step.valid ? step.code_point : replacement_character;
    pos += step.length;
  }
  return text;
}

// Picks the shortest form by range: U+00E9 becomes C3 A9. The caller must pass a Unicode scalar
// value, as nothing is checked here.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t code_point : text) append_utf8(out, code_point);
  return out;
}

namespace {

// Characters shown escaped in a debug rendering although they are valid: controls, and
// the invisible format and separator characters that would hide in a log line.
bool is_unprintable(std::uint32_t cp) noexcept {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  while (!text.empty()) {
    const DecodeStep step = decode_one(text, 0);
    const std::uint32_t cp = step.code_point;
    const std::size_t len = step.length;
    if (!step.valid) {
      // Not UTF-8: the byte itself, so the rendering stays unambiguous.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      // One byte goes, even if the invalid step was longer, so each gets its own escape: F0 9F is
      // shown as \xf0\x9f.
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const DecodeStep step = decode_one(bytes, 0);
  // A cut-off sequence gives 0 just as an invalid one does, so the result alone does not tell
  // whether more bytes would complete it.
  return step.valid ? step.length : 0;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  // Valid input skips the detour through UTF-32. Otherwise the result can be longer than the
  // input, as a lone FF becomes the three bytes EF BF BD.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8_lossy(bytes));
}

}  // namespace stavora::common
