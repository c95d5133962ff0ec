#include "client/response_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "common/ascii.h"
#include "http/limits.h"

namespace stavora::client {

namespace {

using boost::beast::error_code;
using boost::beast::http::error;

constexpr std::size_t header_limit = limits::max_upstream_head_bytes;
// A value folded over several lines is joined in a buffer of this size.
constexpr std::size_t max_folded_value = 4096;

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = common::is_alnum(static_cast<char>(c));
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> token_table = make_token_table();

// The bytes that end the text of a reason or a field value: the controls other than HTAB,
// CR among them.
constexpr std::array<bool, 256> make_text_end_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 32; ++c) table[c] = c != '\t';
  table[127] = true;
  return table;
}
constexpr std::array<bool, 256> text_end_table = make_text_end_table();

bool is_token_char(char c) noexcept { return token_table[static_cast<unsigned char>(c)]; }
bool ends_text(char c) noexcept { return text_end_table[static_cast<unsigned char>(c)]; }
bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// Scans a line's text to its CRLF: returns the position after the CRLF with `text_end` at
// the CR, or nullptr at a byte text may not hold (a bare LF among them). need_more and
// bad_line_ending come back in `ec`.
const char* scan_line(const char* p, const char* last, const char*& text_end, error_code& ec) {
  while (p < last && !ends_text(*p)) ++p;
  if (p >= last) {
    ec = error::need_more;
    return p;
  }
  if (*p != '\r') return nullptr;
  if (++p >= last) {
    ec = error::need_more;
    return last;
  }
  if (*p++ != '\n') {
    ec = error::bad_line_ending;
    return last;
  }
  text_end = p - 2;
  return p;
}

const char* trim_back(const char* end, const char* first) noexcept {
  while (end != first && is_ows(end[-1])) --end;
  return end;
}

// The end of the first CRLF in [p, last), or nullptr; bad_line_ending for a CR followed by
// anything else.
const char* find_eol(const char* p, const char* last, error_code& ec) {
  for (; p != last; ++p) {
    if (*p != '\r') continue;
    if (++p == last) return nullptr;
    if (*p != '\n') {
      ec = error::bad_line_ending;
      return nullptr;
    }
    return p + 1;
  }
  return nullptr;
}

// The end of the first empty line's CRLF CRLF wholly in [p, last), or nullptr.
const char* find_eom(const char* p, const char* last) noexcept {
  if (p + 4 > last) return nullptr;
  const std::string_view text(p, static_cast<std::size_t>(last - p));
  const std::size_t at = text.find("\r\n\r\n");
  return at == std::string_view::npos ? nullptr : p + at + 4;
}

bool parse_decimal(std::string_view text, std::uint64_t& value) noexcept {
  if (text.empty()) return false;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  for (char c : text) {
    if (!common::is_digit(c) || result > max / 10) return false;
    result *= 10;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (max - result < digit) return false;
    result += digit;
  }
  value = result;
  return true;
}

bool parse_hex(const char*& p, std::uint64_t& value) noexcept {
  int digit = common::hex_value(*p);
  if (digit < 0) return false;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  do {
    if (result > max / 16) return false;
    result *= 16;
    if (max - result < static_cast<std::uint64_t>(digit)) return false;
    result += static_cast<std::uint64_t>(digit);
    digit = common::hex_value(*++p);
  } while (digit >= 0);
  value = result;
  return true;
}

// Walks a comma-separated list of tokens: "#token" with empty elements allowed. Each call
// of next() gives the next token; false at the end or at a malformed element, which
// `malformed` then tells.
class TokenList {
 public:
  explicit TokenList(std::string_view text)
      : it_(text.data()), end_(text.data() + text.size()), first_(text.data()) {}

  bool next(std::string_view& token) noexcept {
    bool need_comma = it_ != first_;
    for (;;) {
      while (it_ != end_ && is_ows(*it_)) ++it_;
      if (it_ == end_) return false;
      if (is_token_char(*it_)) {
        if (need_comma) return fail();
        const char* start = it_;
        while (++it_ != end_ && is_token_char(*it_)) {
        }
        token = std::string_view(start, static_cast<std::size_t>(it_ - start));
        return true;
      }
      if (*it_ != ',') return fail();
      need_comma = false;
      ++it_;
    }
  }
  bool malformed() const noexcept { return malformed_; }

 private:
  bool fail() noexcept {
    malformed_ = true;
    it_ = end_;
    return false;
  }

  const char* it_;
  const char* end_;
  const char* first_;
  bool malformed_ = false;
};

bool is_well_formed_list(std::string_view text) noexcept {
  TokenList list(text);
  std::string_view token;
  while (list.next(token)) {
  }
  return !list.malformed();
}

// Skips chunk extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
// Stops at the first byte that starts none; need_more or bad_chunk_extension in `ec`.
void skip_chunk_extensions(const char*& it, const char* last, error_code& ec) {
  const auto skip_ows = [&]() -> bool {
    while (it != last && is_ows(*it)) ++it;
    if (it != last) return true;
    ec = error::need_more;
    return false;
  };
  const auto skip_token = [&]() -> bool {
    while (++it != last && is_token_char(*it)) {
    }
    if (it != last) return true;
    ec = error::need_more;
    return false;
  };
  for (;;) {
    if (it == last) {
      ec = error::need_more;
      return;
    }
    if (!is_ows(*it) && *it != ';') return;
    if (!skip_ows()) return;
    if (*it != ';') {
      ec = error::bad_chunk_extension;
      return;
    }
    bool value_follows = false;
    while (!value_follows) {
      ++it;  // ';'
      if (!skip_ows()) return;
      if (!is_token_char(*it)) {
        ec = error::bad_chunk_extension;
        return;
      }
      if (!skip_token()) return;
      const bool spaced = is_ows(*it);
      if (spaced && !skip_ows()) return;
      if (*it == ';') continue;
      if (*it != '=') {
        if (spaced) ec = error::bad_chunk_extension;
        return;
      }
      value_follows = true;
    }
    ++it;  // '='
    if (!skip_ows()) return;
    if (*it != '"') {
      if (!is_token_char(*it)) {
        ec = error::bad_chunk_extension;
        return;
      }
      if (!skip_token()) return;
      continue;
    }
    for (;;) {
      if (++it == last) {
        ec = error::need_more;
        return;
      }
      if (*it == '"') break;
      if (*it == '\\' && ++it == last) {
        ec = error::need_more;
        return;
      }
    }
    ++it;  // the closing quote
  }
}

// Parses one field, "name: value CRLF" with obsolete line folding: the value without its
// surrounding OWS, folded lines joined by one space in `folded`. A field is whole only
// once the byte after its CRLF is in, since that byte tells whether the value folds.
void parse_field(const char*& in, const char* last, std::string_view& name,
                 std::string_view& value, std::array<char, max_folded_value>& folded,
                 error_code& ec) {
  const char* p = in;
  const char* first = p;
  if (p >= last) {
    ec = error::need_more;
    return;
  }
  while (*p != ':') {
    if (!is_token_char(*p)) {
      ec = error::bad_field;
      return;
    }
    if (++p >= last) {
      ec = error::need_more;
      return;
    }
  }
  if (p == first) {
    ec = error::bad_field;
    return;
  }
  name = std::string_view(first, static_cast<std::size_t>(p - first));
  ++p;
  // One line of the value: its text without OWS, and whether a folded line follows.
  const char* text_end = nullptr;
  const auto next_line = [&]() -> bool {
    for (;; ++p) {
      if (p + 1 > last) {
        ec = error::need_more;
        return false;
      }
      if (!is_ows(*p)) break;
    }
    first = p;
    p = scan_line(p, last, text_end, ec);
    if (ec) return false;
    if (p == nullptr) {
      ec = error::bad_value;
      return false;
    }
    if (p + 1 > last) {
      ec = error::need_more;
      return false;
    }
    text_end = trim_back(text_end, first);
    return true;
  };
  for (;;) {
    if (!next_line()) return;
    if (!is_ows(*p)) {
      value = std::string_view(first, static_cast<std::size_t>(text_end - first));
      in = p;
      return;
    }
    ++p;
    if (text_end != first) break;
  }
  std::size_t size = static_cast<std::size_t>(text_end - first);
  if (size > folded.size()) {
    ec = error::header_limit;
    return;
  }
  std::copy(first, text_end, folded.data());
  for (;;) {
    if (!next_line()) return;
    if (first != text_end) {
      const std::size_t add = static_cast<std::size_t>(text_end - first);
      if (size == folded.size() || add > folded.size() - size - 1) {
        ec = error::header_limit;
        return;
      }
      folded[size++] = ' ';
      size = static_cast<std::size_t>(std::copy(first, text_end, folded.data() + size) -
                                      folded.data());
    }
    if (!is_ows(*p)) {
      value = std::string_view(folded.data(), size);
      in = p;
      return;
    }
    ++p;
  }
}

}  // namespace

ResponseParser::ResponseParser(bool bodiless) : skip_body_(bodiless) { headers_.reserve(16); }

bool ResponseParser::keep_alive() const noexcept {
  if (http11_ ? connection_close_ : !connection_keep_alive_) return false;
  return !need_eof_;
}

std::size_t ResponseParser::feed(std::string_view input, std::string_view& piece,
                                 error_code& ec) {
  piece = {};
  ec = {};
  const char* const first = input.data();
  const std::size_t size = input.size();
  switch (state_) {
    case State::nothing_yet:
      if (size == 0) {
        ec = error::need_more;
        return 0;
      }
      state_ = State::start_line;
      [[fallthrough]];
    case State::start_line:
    case State::fields:
      return feed_head(first, size, ec);
    case State::body:
    case State::body_to_eof:
    case State::chunk_body:
      return feed_body_piece(first, size, piece);
    case State::chunk_header:
      return feed_chunk_header(first, size, ec);
    case State::complete:
      ec = error::stale_parser;
      return 0;
  }
  return 0;
}

std::size_t ResponseParser::feed_head(const char* first, std::size_t size, error_code& ec) {
  const char* p = first;
  const char* const end = first + size;
  if (!head_in_reach(p, size, ec)) return 0;
  if (state_ == State::start_line) {
    parse_status_line(p, p + std::min(header_limit, size), ec);
    if (ec) {
      if (ec == error::need_more) wait_for_head(p, end, size, ec);
      return static_cast<std::size_t>(p - first);
    }
    size = static_cast<std::size_t>(end - p);
    if (p >= end) {
      ec = error::need_more;
      return static_cast<std::size_t>(p - first);
    }
  }
  parse_fields(p, p + std::min(header_limit, size), ec);
  if (ec) {
    if (ec == error::need_more) wait_for_head(p, end, size, ec);
    return static_cast<std::size_t>(p - first);
  }
  finish_head();
  return static_cast<std::size_t>(p - first);
}

bool ResponseParser::head_in_reach(const char* p, std::size_t size, error_code& ec) {
  if (skip_ == 0) return true;
  size = std::min(size, header_limit);
  if (size < skip_ + 4) {
    ec = error::need_more;
    return false;
  }
  if (find_eom(p + skip_, p + size) == nullptr) {
    skip_ = size - 3;
    ec = skip_ + 4 > header_limit ? error::header_limit : error::need_more;
    return false;
  }
  skip_ = 0;
  return true;
}

void ResponseParser::wait_for_head(const char* p, const char* end, std::size_t size,
                                   error_code& ec) {
  if (size >= header_limit) {
    ec = error::header_limit;
    return;
  }
  if (p + 3 <= end) skip_ = static_cast<std::size_t>(end - p - 3);
}

void ResponseParser::parse_status_line(const char*& in, const char* last, error_code& ec) {
  // HTTP-version SP 3DIGIT SP reason CRLF
  const char* p = in;
  if (p + 8 > last) {
    ec = error::need_more;
    return;
  }
  if (std::string_view(p, 5) != "HTTP/" || !common::is_digit(p[5]) || p[6] != '.' ||
      !common::is_digit(p[7])) {
    ec = error::bad_version;
    return;
  }
  const int version = 10 * (p[5] - '0') + (p[7] - '0');
  if (version < 10 || version > 11) {
    ec = error::bad_version;
    return;
  }
  p += 8;
  if (p + 1 > last) {
    ec = error::need_more;
    return;
  }
  if (*p++ != ' ') {
    ec = error::bad_version;
    return;
  }
  if (p + 4 > last) {
    ec = error::need_more;
    return;
  }
  if (!common::is_digit(p[0]) || !common::is_digit(p[1]) || !common::is_digit(p[2]) ||
      p[3] != ' ') {
    ec = error::bad_status;
    return;
  }
  const unsigned status = 100u * static_cast<unsigned>(p[0] - '0') +
                          10u * static_cast<unsigned>(p[1] - '0') +
                          static_cast<unsigned>(p[2] - '0');
  p += 4;
  const char* reason_end = nullptr;
  p = scan_line(p, last, reason_end, ec);
  if (ec) return;
  if (p == nullptr) {
    ec = error::bad_reason;
    return;
  }
  http11_ = version == 11;
  // Below 100 no status exists. A 101 answers an upgrade, which is never asked for: relayed,
  // it would tell whoever stands in front that a tunnel has opened.
  if (status < 100 || status == 101) {
    ec = error::bad_status;
    return;
  }
  status_ = status;
  in = p;
  state_ = State::fields;
}

void ResponseParser::parse_fields(const char*& in, const char* last, error_code& ec) {
  std::array<char, max_folded_value> folded;
  const char* p = in;
  for (;;) {
    if (p + 2 > last) {
      ec = error::need_more;
      return;
    }
    if (p[0] == '\r') {
      if (p[1] != '\n') ec = error::bad_line_ending;
      in = p + 2;
      return;
    }
    std::string_view name;
    std::string_view value;
    parse_field(p, last, name, value, folded, ec);
    if (ec) return;
    take_field(name, value, ec);
    if (ec) return;
    // Trailer fields are read for their framing rules only, never relayed.
    if (!is_header_done()) headers_.add_lowercase(name, value);
    in = p;
  }
}

void ResponseParser::take_field(std::string_view name, std::string_view value, error_code& ec) {
  // Only names of these lengths can frame the message or name connection options.
  const std::size_t size = name.size();
  if (size != 10 && size != 14 && size != 16 && size != 17) return;
  switch (http::known_field(name)) {
    case http::KnownField::connection:
    case http::KnownField::proxy_connection: {
      // A lone option, the usual value, is a well-formed list of itself.
      if (http::iequals(value, "keep-alive")) {
        connection_keep_alive_ = true;
        return;
      }
      if (http::iequals(value, "close")) {
        connection_close_ = true;
        return;
      }
      if (!is_well_formed_list(value)) {
        ec = error::bad_value;
        return;
      }
      TokenList list(value);
      for (std::string_view token; list.next(token);) {
        if (http::iequals(token, "close")) connection_close_ = true;
        if (http::iequals(token, "keep-alive")) connection_keep_alive_ = true;
      }
      return;
    }
    case http::KnownField::content_length:
      take_content_length(value, ec);
      return;
    case http::KnownField::transfer_encoding:
      if (chunked_ || has_content_length_) {
        ec = error::bad_transfer_encoding;
        return;
      }
      take_transfer_encoding(value);
      return;
    default:
      return;
  }
}

void ResponseParser::take_content_length(std::string_view value, error_code& ec) {
  // A list of equal lengths counts as one; any other form, or a length beside chunked
  // framing, is refused.
  if (chunked_) {
    ec = error::bad_content_length;
    return;
  }
  // The usual value, digits alone, is a list of one length.
  std::uint64_t single = 0;
  if (std::all_of(value.begin(), value.end(), common::is_digit) && parse_decimal(value, single)) {
    if (has_content_length_ && single != content_length_) {
      ec = error::multiple_content_length;
      return;
    }
    remaining_ = single;
    content_length_ = single;
    has_content_length_ = true;
    return;
  }
  std::size_t unparsed =
      1 + static_cast<std::size_t>(std::count(value.begin(), value.end(), ','));
  if (!is_well_formed_list(value)) {
    ec = error::bad_content_length;
    return;
  }
  bool known = has_content_length_;
  std::uint64_t length = content_length_;
  TokenList list(value);
  std::string_view token;
  if (!list.next(token)) {
    ec = error::bad_content_length;
    return;
  }
  do {
    std::uint64_t v = 0;
    if (!parse_decimal(token, v)) {
      ec = error::bad_content_length;
      return;
    }
    --unparsed;
    if (known && v != length) {
      ec = error::multiple_content_length;
      return;
    }
    known = true;
    length = v;
  } while (list.next(token));
  if (unparsed != 0) {
    ec = error::bad_content_length;
    return;
  }
  remaining_ = length;
  content_length_ = length;
  has_content_length_ = true;
}

void ResponseParser::take_transfer_encoding(std::string_view value) noexcept {
  // Chunked framing only when "chunked" is the last coding, and there once. The list ends
  // at its first malformed element.
  TokenList list(value);
  bool chunked_seen = false;
  bool chunked_last = false;
  for (std::string_view token; list.next(token);) {
    if (chunked_seen) {
      chunked_last = false;
      break;
    }
    chunked_seen = http::iequals(token, "chunked");
    chunked_last = chunked_seen;
  }
  if (!chunked_last) return;
  remaining_ = 0;
  chunked_ = true;
}

void ResponseParser::finish_head() noexcept {
  // Whatever the head says, no body follows an answer to HEAD, a 1xx, a 204 or a 304.
  if (skip_body_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    state_ = State::complete;
  } else if (has_content_length_) {
    state_ = remaining_ > 0 ? State::body : State::complete;
  } else if (chunked_) {
    state_ = State::chunk_header;
  } else {
    need_eof_ = true;
    state_ = State::body_to_eof;
  }
}

std::size_t ResponseParser::feed_body_piece(const char* first, std::size_t size,
                                            std::string_view& piece) {
  if (state_ == State::body_to_eof) {
    piece = std::string_view(first, size);
    return size;
  }
  size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
  piece = std::string_view(first, size);
  remaining_ -= size;
  if (remaining_ == 0) state_ = state_ == State::body ? State::complete : State::chunk_header;
  return size;
}

std::size_t ResponseParser::feed_chunk_header(const char* first, std::size_t size,
                                              error_code& ec) {
  // chunk-size [ chunk-ext ] CRLF, the CRLF that ended the previous chunk's data before it;
  // after the last chunk, the trailer section up to its empty line.
  const char* p = first;
  const char* const end = first + size;
  const char* eol = nullptr;
  if (!final_chunk_) {
    if (size < skip_ + 2) {
      ec = error::need_more;
      return 0;
    }
    if (expect_crlf_) {
      if (p[0] != '\r' || p[1] != '\n') {
        ec = error::bad_chunk;
        return 0;
      }
      p += 2;
    }
    eol = find_eol(first + skip_, end, ec);
    if (ec) return 0;
    if (eol == nullptr) {
      ec = error::need_more;
      skip_ = size - 1;
      return 0;
    }
    skip_ = static_cast<std::size_t>(eol - 2 - first);
    std::uint64_t chunk_size = 0;
    if (!parse_hex(p, chunk_size)) {
      ec = error::bad_chunk;
      return 0;
    }
    if (chunk_size != 0) {
      skip_chunk_extensions(p, end, ec);
      if (ec) return 0;
      if (p != eol - 2) {
        ec = error::bad_chunk_extension;
        return 0;
      }
      remaining_ = chunk_size;
      skip_ = 2;
      expect_crlf_ = true;
      state_ = State::chunk_body;
      return static_cast<std::size_t>(eol - first);
    }
    final_chunk_ = true;
  } else {
    if (expect_crlf_) p += 2;
    std::uint64_t chunk_size = 0;
    parse_hex(p, chunk_size);
    eol = find_eol(p, end, ec);
  }
  const char* const eom = find_eom(first + skip_, end);
  if (eom == nullptr) {
    skip_ = size - 3;
    ec = error::need_more;
    return 0;
  }
  skip_chunk_extensions(p, end, ec);
  if (ec) return 0;
  if (p != eol - 2) {
    ec = error::bad_chunk_extension;
    return 0;
  }
  p = eol;
  parse_fields(p, eom, ec);
  if (ec) return 0;
  state_ = State::complete;
  return static_cast<std::size_t>(eom - first);
}

void ResponseParser::put_eof(error_code& ec) {
  ec = {};
  if (state_ == State::start_line || state_ == State::fields) {
    ec = error::partial_message;
    return;
  }
  if (has_content_length_ || chunked_) {
    if (state_ != State::complete) ec = error::partial_message;
    return;
  }
  state_ = State::complete;
}

ParseError ResponseParser::head_error(error_code ec) {
  using K = ParseError::Kind;
  if (ec == error::bad_version) return {K::version, {}};
  if (ec == error::bad_status || ec == error::bad_reason) return {K::status, {}};
  if (ec == error::header_limit) return {K::too_large, {}};
  if (ec == error::partial_message || ec == error::end_of_stream) return {K::incomplete, {}};
  return {K::header, {}};
}

}  // namespace stavora::client
