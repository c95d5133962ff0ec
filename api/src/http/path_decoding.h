// Percent-decoding of request paths: once for route matching (where escaped "%", "/"
// and "+" must keep their escaped form so they cannot fake a prefix or a segment),
// and once more, fully, for the remainder a route captures. Both results are valid
// UTF-8: invalid byte sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace stavora::http {

// True when `bytes` is well-formed UTF-8.

// The path routes are matched against: escapes are decoded except those that decode
// to '%', '/' or '+', which stay exactly as written; a '%' without two hex digits
// after it stays as it is.
std::string decode_path_for_matching(std::string_view path);

// Every escape decoded in one pass from left to right (a decoded '%' never starts a
// new escape); malformed escapes stay as they are.
std::string decode_remainder(std::string_view text);

}  // namespace stavora::http
