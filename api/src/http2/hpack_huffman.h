// The Huffman code of HPACK string literals (RFC 7541 Appendix B), both ways. Decoding is
// checked as a decoder must: the EOS symbol is refused, and so is padding that is longer
// than 7 bits or is not made of one bits. Encoding gives the length first, so that the
// encoder can use the code only where it is shorter than the raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace stavora::http2 {

enum class HuffmanOutcome : std::uint8_t {
  ok,
  eos,          // the EOS symbol appears in the string
  bad_padding,  // the last bits are no code: more than 7 bits, or not all ones
};

struct HuffmanDecoded {
  HuffmanOutcome outcome = HuffmanOutcome::ok;
  std::size_t size = 0;  // bytes written
};

// The most bytes `encoded_size` bytes of code decode to: the shortest code has 5 bits. A
// string's length is at most 2^32 - 1, so the product cannot overflow.
constexpr std::size_t huffman_max_decoded_size(std::uint32_t encoded_size) {
  return std::size_t{encoded_size} * 8 / 5;
}

// Decodes `code` into `out`, which has room for huffman_max_decoded_size(code.size()).
HuffmanDecoded huffman_decode(std::span<const std::uint8_t> code, char* out) noexcept;

// The bytes huffman_encode() writes for `text`.
std::size_t huffman_encoded_size(std::string_view text) noexcept;

// Writes the code of `text`, padded with one bits, and returns the end of what it wrote.
std::uint8_t* huffman_encode(std::string_view text, std::uint8_t* out) noexcept;

}  // namespace stavora::http2
