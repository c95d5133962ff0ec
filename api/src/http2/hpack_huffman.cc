#include "http2/hpack_huffman.h"

#include <array>
#include <bit>
#include <cstring>

namespace stavora::http2 {

namespace {

constexpr int symbol_count = 257;  // the 256 byte values and EOS
constexpr int eos = 256;
constexpr int max_code_bits = 30;

// Code length of each symbol. The code is canonical: codes of one length are consecutive
// numbers in symbol order, and each length's first code follows the previous length's last,
// so the lengths alone give every code.
constexpr std::array<std::uint8_t, symbol_count> code_bits = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,};

struct Code {
  std::uint32_t bits = 0;  // right-aligned
  std::uint8_t length = 0;
};

// Symbols ordered by code (by length, then value), with where each length starts.
struct CanonicalOrder {
  std::array<std::uint16_t, symbol_count> symbols{};
  std::array<std::uint32_t, max_code_bits + 2> first_code{};   // first code of each length
  std::array<std::uint16_t, max_code_bits + 2> first_symbol{};  // its place in `symbols`
  std::array<std::uint16_t, max_code_bits + 2> count{};
};

constexpr CanonicalOrder make_canonical_order() {
  CanonicalOrder order;
  int placed = 0;
  std::uint32_t code = 0;
  for (int length = 1; length <= max_code_bits; ++length) {
    order.first_code[length] = code;
    order.first_symbol[length] = static_cast<std::uint16_t>(placed);
    for (int symbol = 0; symbol < symbol_count; ++symbol) {
      if (code_bits[symbol] != length) continue;
      order.symbols[placed++] = static_cast<std::uint16_t>(symbol);
      ++order.count[length];
      ++code;
    }
    code <<= 1;
  }
  return order;
}

constexpr CanonicalOrder canonical = make_canonical_order();

constexpr std::array<Code, symbol_count> make_codes() {
  std::array<Code, symbol_count> codes{};
  for (int length = 1; length <= max_code_bits; ++length) {
    for (int i = 0; i < canonical.count[length]; ++i) {
      const int symbol = canonical.symbols[canonical.first_symbol[length] + i];
      codes[symbol] = {canonical.first_code[length] + static_cast<std::uint32_t>(i),
                       static_cast<std::uint8_t>(length)};
    }
  }
  return codes;
}

constexpr std::array<Code, symbol_count> codes = make_codes();
static_assert(codes[eos].bits == 0x3fffffff && codes[eos].length == 30);
static_assert(codes['0'].bits == 0 && codes['0'].length == 5);
static_assert(codes[0].bits == 0x1ff8 && codes[255].bits == 0x3ffffee);

// Decoding, first step: the next 8 bits name every symbol whose code is at most 8 bits
// long (all letters, digits and the usual punctuation; no code has 9 bits).
struct ShortCode {
  std::uint8_t symbol = 0;
  std::uint8_t length = 0;  // 0: the code is longer than 8 bits
};

constexpr std::array<ShortCode, 256> make_short_codes() {
  std::array<ShortCode, 256> table{};
  for (int symbol = 0; symbol < 256; ++symbol) {
    const Code code = codes[symbol];
    if (code.length > 8) continue;
    const int spare = 8 - code.length;
    for (std::uint32_t rest = 0; rest < (1u << spare); ++rest) {
      table[(code.bits << spare) | rest] = {static_cast<std::uint8_t>(symbol), code.length};
    }
  }
  return table;
}

constexpr std::array<ShortCode, 256> short_codes = make_short_codes();

// Decoding, second step: with the next 32 bits left-aligned, a code has `length` bits
// when those bits are below the end of that length's codes (left-aligned too).
constexpr std::array<std::uint64_t, max_code_bits + 1> make_length_ends() {
  std::array<std::uint64_t, max_code_bits + 1> ends{};
  for (int length = 1; length <= max_code_bits; ++length) {
    ends[length] = std::uint64_t{canonical.first_code[length] + canonical.count[length]}
                   << (32 - length);
  }
  return ends;
}

constexpr std::array<std::uint64_t, max_code_bits + 1> length_ends = make_length_ends();
static_assert(length_ends[max_code_bits] == std::uint64_t{1} << 32, "the code is complete");

// The bits of a string being decoded: the next `count` bits at the top of `bits`, the bits
// below them zero.
struct BitReader {
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t bits = 0;
  int count = 0;

  // Brings `count` to at least 57 while input lasts.
  void refill() noexcept {
    if (end - next >= 8) {
      std::uint64_t word;
      std::memcpy(&word, next, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      const int taken = (63 - count) >> 3;
      bits |= (word >> count) & ~(~std::uint64_t{0} >> (count + 8 * taken));
      next += taken;
      count += 8 * taken;
      return;
    }
    while (count <= 56 && next != end) {
      bits |= std::uint64_t{*next++} << (56 - count);
      count += 8;
    }
  }
};

// The symbol the next bits start with, and its code length.
Code next_symbol(std::uint64_t bits) noexcept {
  const ShortCode short_code = short_codes[bits >> 56];
  if (short_code.length != 0) return {short_code.symbol, short_code.length};
  const std::uint64_t top = bits >> 32;
  int length = 10;
  while (top >= length_ends[length]) ++length;
  const auto offset = static_cast<std::uint32_t>(top >> (32 - length)) - canonical.first_code[length];
  return {canonical.symbols[canonical.first_symbol[length] + offset],
          static_cast<std::uint8_t>(length)};
}

// Whether the `count` bits left at the end of a string are valid padding: at most 7 bits,
// all ones (the start of EOS's code).
bool is_padding(std::uint64_t bits, int count) noexcept {
  if (count > 7) return false;
  const std::uint64_t ones = ~(~std::uint64_t{0} >> count);
  return (bits & ones) == ones;
}

}  // namespace

HuffmanDecoded huffman_decode(std::span<const std::uint8_t> code, char* out) noexcept {
  BitReader in{code.data(), code.data() + code.size()};
  char* const start = out;
  do {
    in.refill();
    // While the bits held are at least a longest code, no symbol can run past them.
    while (in.count >= max_code_bits) {
      const Code symbol = next_symbol(in.bits);
      if (symbol.bits == eos) return {HuffmanOutcome::eos, 0};
      *out++ = static_cast<char>(symbol.bits);
      in.bits <<= symbol.length;
      in.count -= symbol.length;
    }
  } while (in.next != in.end);
  // The last bits: whole symbols, then padding.
  while (in.count > 0) {
    const Code symbol = next_symbol(in.bits);
    if (symbol.length > in.count) {
      if (!is_padding(in.bits, in.count)) return {HuffmanOutcome::bad_padding, 0};
      break;
    }
    if (symbol.bits == eos) return {HuffmanOutcome::eos, 0};
    *out++ = static_cast<char>(symbol.bits);
    in.bits <<= symbol.length;
    in.count -= symbol.length;
  }
  return {HuffmanOutcome::ok, static_cast<std::size_t>(out - start)};
}

std::size_t huffman_encoded_size(std::string_view text) noexcept {
  std::size_t bits = 0;
  for (const char c : text) bits += codes[static_cast<std::uint8_t>(c)].length;
  return (bits + 7) / 8;
}

std::uint8_t* huffman_encode(std::string_view text, std::uint8_t* out) noexcept {
  // Holds fewer than 32 pending bits between symbols, so a 30-bit code always fits; they
  // go out 32 at a time.
  std::uint64_t pending = 0;
  int count = 0;
  for (const char c : text) {
    const Code code = codes[static_cast<std::uint8_t>(c)];
    pending = (pending << code.length) | code.bits;
    count += code.length;
    if (count >= 32) {
      count -= 32;
      auto word = static_cast<std::uint32_t>(pending >> count);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      std::memcpy(out, &word, sizeof word);
      out += sizeof word;
    }
  }
  for (; count >= 8; count -= 8) *out++ = static_cast<std::uint8_t>(pending >> (count - 8));
  if (count > 0) {
    const int pad = 8 - count;
    *out++ = static_cast<std::uint8_t>((pending << pad) | ((1u << pad) - 1));
  }
  return out;
}

}  // namespace stavora::http2
