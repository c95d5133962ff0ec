#include "http2/request_fields.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace stavora::http2 {

namespace {

// A byte table for each kind of text, built once at compile time.
using ByteSet = std::array<bool, 256>;

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr bool is_tchar(int c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                           std::string_view::npos;
}

constexpr ByteSet make_set(bool (*member)(int)) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set[static_cast<std::size_t>(c)] = member(c);
  return set;
}

// Field names: tokens in lower case (an upper-case name is malformed in HTTP/2, and one that
// is no token could not be passed on in HTTP/1.1).
constexpr ByteSet name_bytes = make_set([](int c) { return is_tchar(c) && !(c >= 'A' && c <= 'Z'); });
constexpr ByteSet token_bytes = make_set(is_tchar);
// Field values: visible bytes, space, tab and obs-text; no NUL, CR, LF or other control byte.
constexpr ByteSet value_bytes = make_set([](int c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
constexpr ByteSet scheme_bytes =
    make_set([](int c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
// Host and port as a URI writes them (RFC 3986 authority, without user information rules
// beyond its characters).
constexpr ByteSet authority_bytes = make_set([](int c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("-._~!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos;
});

bool all_of(std::string_view text, const ByteSet& set) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [&set](char c) { return set[static_cast<unsigned char>(c)]; });
}

bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

bool valid_value(std::string_view value) noexcept {
  if (!value.empty() && (is_space_or_tab(value.front()) || is_space_or_tab(value.back()))) {
    return false;
  }
  return all_of(value, value_bytes);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

bool is_connection_specific(std::string_view name) noexcept {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

void RequestFields::begin(Block block) noexcept {
  block_ = block;
  pseudo_seen_ = 0;
  regular_seen_ = false;
  if (block == Block::head) {
    connect_ = false;
    options_ = false;
    path_asterisk_ = false;
    host_seen_ = false;
    content_length_.reset();
  }
}

bool RequestFields::field(std::string_view name, std::string_view value) noexcept {
  if (name.empty()) return false;
  if (name.front() == ':') return pseudo_field(name, value);
  regular_seen_ = true;
  return regular_field(name, value);
}

bool RequestFields::pseudo_field(std::string_view name, std::string_view value) noexcept {
  // Pseudo-header fields open a request head, and only a head.
  if (block_ != Block::head || regular_seen_) return false;
  Pseudo which{};
  bool valid = false;
  if (name == ":method") {
    which = method;
    valid = !value.empty() && all_of(value, token_bytes);
    connect_ = value == "CONNECT";
    options_ = value == "OPTIONS";
  } else if (name == ":scheme") {
    which = scheme;
    valid = !value.empty() && is_alpha(static_cast<unsigned char>(value.front())) &&
            all_of(value, scheme_bytes);
  } else if (name == ":path") {
    which = path;
    // Origin form, or "*" (RFC 9113 8.3.1).
    path_asterisk_ = value == "*";
    valid = (path_asterisk_ || value.starts_with('/')) && valid_value(value);
  } else if (name == ":authority") {
    which = authority;
    valid = all_of(value, authority_bytes);
  } else {
    return false;  // unknown, or a response's
  }
  if ((pseudo_seen_ & which) != 0) return false;
  pseudo_seen_ |= which;
  return valid;
}

bool RequestFields::regular_field(std::string_view name, std::string_view value) noexcept {
  if (!all_of(name, name_bytes) || !valid_value(value)) return false;
  if (is_connection_specific(name)) return false;
  if (name == "te") return equals_ignoring_case(value, "trailers");
  if (name == "host") {
    host_seen_ = true;
    return all_of(value, authority_bytes);
  }
  if (name == "content-length" && block_ == Block::head) {
    if (content_length_ || value.empty()) return false;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size() || value.front() == '+' ||
        length > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    content_length_ = length;
  }
  return true;
}

bool RequestFields::finish() const noexcept {
  if (block_ == Block::trailers) return true;
  if (connect_) return pseudo_seen_ == (method | authority);
  constexpr std::uint8_t needed = method | scheme | path;
  if ((pseudo_seen_ & needed) != needed) return false;
  // An http or https target names its host (RFC 9110 4.2): in :authority or in host.
  if ((pseudo_seen_ & authority) == 0 && !host_seen_) return false;
  return !path_asterisk_ || options_;
}

}  // namespace stavora::http2
