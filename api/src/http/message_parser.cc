#include "http/message_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

#include "common/ascii.h"
#include "http/limits.h"

namespace stavora::http {

namespace {

using boost::beast::error_code;
using boost::beast::http::error;

// A client's request: a head within the head limits, no folded lines, tight chunk framing.
constexpr MessageRules request_rules{
    .max_head_bytes = limits::max_head_bytes,
    .max_fields = limits::max_header_fields,
    .lower_case_names = false,
    .strict = true,
    .max_chunk_line_bytes = limits::max_chunk_line_bytes,
};
// An upstream's response: its head bounded in bytes only; the framing an upstream waits on
// is bounded by whoever reads its body.
constexpr MessageRules response_rules{
    .max_head_bytes = limits::max_upstream_head_bytes,
    .max_fields = std::numeric_limits<std::size_t>::max(),
    .lower_case_names = true,
    .strict = false,
    .max_chunk_line_bytes = 0,
};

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

// The bytes a request target runs over: no controls, no space, no DEL. (Bytes above 0x7F
// end up refused, but only once the whole target has been read.)
constexpr std::array<bool, 256> make_target_table() {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 256; ++c) table[c] = c != 0x7F;
  return table;
}
constexpr std::array<bool, 256> target_table = make_target_table();

bool is_token_char(char c) noexcept { return token_table[static_cast<unsigned char>(c)]; }
bool ends_text(char c) noexcept { return text_end_table[static_cast<unsigned char>(c)]; }
bool is_target_char(char c) noexcept { return target_table[static_cast<unsigned char>(c)]; }
bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// Whether any of the 8 bytes of `word` may end a line's text: a control (HTAB included,
// which the byte-wise scan then lets through) or DEL. Exact for the question "any": a
// borrow only spreads from a byte that is itself below the bound.
constexpr std::uint64_t byte_ones = 0x0101010101010101;
constexpr std::uint64_t byte_highs = 0x8080808080808080;
bool may_end_text(std::uint64_t word) noexcept {
  const std::uint64_t below_space = (word - byte_ones * 0x20) & ~word & byte_highs;
  const std::uint64_t del = word ^ (byte_ones * 0x7F);
  const std::uint64_t is_del = (del - byte_ones) & ~del & byte_highs;
  return (below_space | is_del) != 0;
}

// Scans a line's text to its CRLF: returns the position after the CRLF with `text_end` at
// the CR, or nullptr at a byte text may not hold (a bare LF among them). need_more and
// bad_line_ending come back in `ec`. Field values make up most of a head, so the text is
// passed over a word at a time up to the word that holds its end.
const char* scan_line(const char* p, const char* last, const char*& text_end, error_code& ec) {
  while (last - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (may_end_text(word)) break;
    p += 8;
  }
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

// "HTTP/" DIGIT "." DIGIT, as 10 * major + minor.
bool parse_version(const char*& p, const char* last, int& version, error_code& ec) {
  if (p + 8 > last) {
    ec = error::need_more;
    return false;
  }
  if (std::string_view(p, 5) != "HTTP/" || !common::is_digit(p[5]) || p[6] != '.' ||
      !common::is_digit(p[7])) {
    ec = error::bad_version;
    return false;
  }
  version = 10 * (p[5] - '0') + (p[7] - '0');
  p += 8;
  return true;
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

// True when a field value of `transfer-encoding` names a coding other than chunked.
bool names_other_coding(std::string_view value) noexcept {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t first = coding.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;  // an empty list element
    coding = coding.substr(first, coding.find_last_not_of(" \t") + 1 - first);
    if (!iequals(coding, "chunked")) return true;
  }
  return false;
}

// True when the chunk-size line `line` announces the last chunk (a size of zero).
bool is_last_chunk_line(std::string_view line) noexcept {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] == '0') ++digits;
  return digits > 0 && (digits == line.size() || !common::is_hex_digit(line[digits]));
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

// Parses one field, "name: value CRLF", the value without its surrounding OWS. A field is
// whole only once the byte after its CRLF is in, since that byte tells whether the value
// folds: where `folding` allows it, folded lines are joined by one space in `folded`;
// otherwise a folded line is refused.
void parse_field(const char*& in, const char* last, std::string_view& name,
                 std::string_view& value, bool folding,
                 std::array<char, max_folded_value>& folded, error_code& ec) {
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
    if (!folding) {
      ec = error::bad_value;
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

MessageParser::MessageParser(RequestHead& head) noexcept
    : rules_(request_rules), request_(&head), fields_(head.headers) {
  fields_.clear();
}

MessageParser::MessageParser(HeaderList& fields, bool bodiless) noexcept
    : rules_(response_rules), fields_(fields), skip_body_(bodiless) {}

bool MessageParser::keep_alive() const noexcept {
  if (http11_ ? connection_close_ : !connection_keep_alive_) return false;
  return !need_eof_;
}

std::size_t MessageParser::feed(std::string_view input, std::string_view& piece,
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

std::size_t MessageParser::feed_head(const char* first, std::size_t size, error_code& ec) {
  const char* p = first;
  const char* const end = first + size;
  const std::size_t limit = rules_.max_head_bytes;
  if (!head_in_reach(p, size, ec)) return 0;
  if (state_ == State::start_line) {
    if (request_) {
      parse_request_line(p, p + std::min(limit, size), ec);
    } else {
      parse_status_line(p, p + std::min(limit, size), ec);
    }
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
  parse_fields(p, p + std::min(limit, size), ec);
  if (ec) {
    if (ec == error::need_more) wait_for_head(p, end, size, ec);
    return static_cast<std::size_t>(p - first);
  }
  finish_head(ec);
  return static_cast<std::size_t>(p - first);
}

bool MessageParser::head_in_reach(const char* p, std::size_t size, error_code& ec) {
  if (skip_ == 0) return true;
  const std::size_t limit = rules_.max_head_bytes;
  size = std::min(size, limit);
  if (size < skip_ + 4) {
    ec = error::need_more;
    return false;
  }
  if (find_eom(p + skip_, p + size) == nullptr) {
    skip_ = size - 3;
    ec = skip_ + 4 > limit ? error::header_limit : error::need_more;
    return false;
  }
  skip_ = 0;
  return true;
}

void MessageParser::wait_for_head(const char* p, const char* end, std::size_t size,
                                  error_code& ec) {
  if (size >= rules_.max_head_bytes) {
    ec = error::header_limit;
    return;
  }
  if (p + 3 <= end) skip_ = static_cast<std::size_t>(end - p - 3);
}

void MessageParser::parse_request_line(const char*& in, const char* last, error_code& ec) {
  // method SP request-target SP HTTP-version CRLF
  const char* p = in;
  const char* const method = p;
  for (;; ++p) {
    if (p + 1 > last) {
      ec = error::need_more;
      return;
    }
    if (!is_token_char(*p)) break;
  }
  if (*p != ' ' || p == method) {
    ec = error::bad_method;
    return;
  }
  const std::string_view method_text(method, static_cast<std::size_t>(p - method));
  const char* const target = ++p;
  for (;; ++p) {
    if (p + 1 > last) {
      ec = error::need_more;
      return;
    }
    if (!is_target_char(*p)) break;
  }
  if (*p != ' ' || p == target) {
    ec = error::bad_target;
    return;
  }
  const std::string_view target_text(target, static_cast<std::size_t>(p - target));
  ++p;
  int version = 0;
  if (!parse_version(p, last, version, ec)) return;
  if (version < 10 || version > 11) {
    ec = error::bad_version;
    return;
  }
  if (p + 2 > last) {
    ec = error::need_more;
    return;
  }
  if (p[0] != '\r' || p[1] != '\n') {
    ec = error::bad_version;
    return;
  }
  p += 2;
  if (!RequestHead::is_sound_target(target_text)) {
    ec = error::bad_target;
    return;
  }
  http11_ = version == 11;
  request_->method.assign(method_text);
  request_->target.assign(target_text);
  request_->version = static_cast<unsigned>(version);
  in = p;
  state_ = State::fields;
}

void MessageParser::parse_status_line(const char*& in, const char* last, error_code& ec) {
  // HTTP-version SP 3DIGIT SP reason CRLF
  const char* p = in;
  int version = 0;
  if (!parse_version(p, last, version, ec)) return;
  if (version < 10 || version > 11) {
    ec = error::bad_version;
    return;
  }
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

void MessageParser::parse_fields(const char*& in, const char* last, error_code& ec) {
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
    parse_field(p, last, name, value, !rules_.strict, folded, ec);
    if (ec) return;
    take_field(name, value, ec);
    if (ec) return;
    if (++field_count_ > rules_.max_fields) {
      ec = error::header_limit;
      return;
    }
    // Trailer fields are read for their framing rules only: they must not act as header
    // fields that came after the body.
    if (!is_header_done()) keep_field(name, value);
    in = p;
  }
}

void MessageParser::keep_field(std::string_view name, std::string_view value) {
  if (rules_.lower_case_names) {
    fields_.add_lowercase(name, value);
  } else {
    fields_.add(name, value);
  }
}

void MessageParser::take_field(std::string_view name, std::string_view value, error_code& ec) {
  // Only names of these lengths can frame the message or name connection options.
  const std::size_t size = name.size();
  if (size != 10 && size != 14 && size != 16 && size != 17) return;
  switch (known_field(name)) {
    case KnownField::connection:
    case KnownField::proxy_connection: {
      // A lone option, the usual value, is a well-formed list of itself.
      if (iequals(value, "keep-alive")) {
        connection_keep_alive_ = true;
        return;
      }
      if (iequals(value, "close")) {
        connection_close_ = true;
        return;
      }
      if (!is_well_formed_list(value)) {
        ec = error::bad_value;
        return;
      }
      TokenList list(value);
      for (std::string_view token; list.next(token);) {
        if (iequals(token, "close")) connection_close_ = true;
        if (iequals(token, "keep-alive")) connection_keep_alive_ = true;
      }
      return;
    }
    case KnownField::content_length:
      take_content_length(value, ec);
      return;
    case KnownField::transfer_encoding:
      if (chunked_ || has_content_length_) {
        ec = error::bad_transfer_encoding;
        return;
      }
      if (request_ && !is_header_done()) {
        transfer_encoding_seen_ = true;
        if (names_other_coding(value)) other_coding_seen_ = true;
      }
      take_transfer_encoding(value);
      return;
    default:
      return;
  }
}

void MessageParser::take_content_length(std::string_view value, error_code& ec) {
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

void MessageParser::take_transfer_encoding(std::string_view value) noexcept {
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
    chunked_seen = iequals(token, "chunked");
    chunked_last = chunked_seen;
  }
  if (!chunked_last) return;
  remaining_ = 0;
  chunked_ = true;
}

void MessageParser::finish_head(error_code& ec) noexcept {
  field_count_ = 0;  // the trailer section has a field limit of its own
  if (request_) {
    // A request whose transfer coding does not end in chunked has no determinable length;
    // one with a coding before the final chunked would have to be decoded, which is not
    // done here.
    if (transfer_encoding_seen_ && !chunked_) {
      ec = error::bad_transfer_encoding;
      return;
    }
    if (other_coding_seen_) {
      unsupported_coding_ = true;
      ec = error::bad_transfer_encoding;
      return;
    }
    // A request without framing has no body.
    if (has_content_length_) {
      state_ = remaining_ > 0 ? State::body : State::complete;
    } else {
      state_ = chunked_ ? State::chunk_header : State::complete;
    }
    return;
  }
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

std::size_t MessageParser::feed_body_piece(const char* first, std::size_t size,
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

std::size_t MessageParser::feed_chunk_header(const char* first, std::size_t size,
                                             error_code& ec) {
  // chunk-size [ chunk-ext ] CRLF, the CRLF that ended the previous chunk's data before it;
  // after the last chunk, the trailer section up to its empty line.
  if (rules_.strict && !chunk_framing_may_end({first, size})) {
    ec = error::bad_chunk;
    return 0;
  }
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

bool MessageParser::chunk_framing_may_end(std::string_view input) {
  // The CRLF that ends a chunk's data leads the next chunk-size line; the decoder checks it.
  const std::size_t line_start = expect_crlf_ ? 2 : 0;
  if (input.size() <= line_start) return true;
  const std::string_view line = input.substr(line_start, rules_.max_chunk_line_bytes);
  const std::size_t lf = line.find('\n');
  if (lf == std::string_view::npos) return line.size() < rules_.max_chunk_line_bytes;
  if (lf == 0 || line[lf - 1] != '\r') return false;
  if (!is_last_chunk_line(line)) return true;
  // The trailer section begins with the CRLF that ends the last chunk's line.
  return trailer_section_may_end(input, line_start + lf - 1);
}

bool MessageParser::trailer_section_may_end(std::string_view input, std::size_t begin) {
  // Checked incrementally: the section waits at the front of the input until it is whole,
  // and nothing of it is consumed before.
  std::size_t i = std::max(begin + 1, trailer_checked_);
  for (; i < input.size(); ++i) {
    if (input[i] != '\n') continue;
    if (input[i - 1] != '\r') return false;
    if (i >= begin + 3 && input.substr(i - 3, 4) == "\r\n\r\n") return true;
  }
  trailer_checked_ = i;
  return input.size() - begin <= rules_.max_head_bytes;
}

void MessageParser::put_eof(error_code& ec) {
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

}  // namespace stavora::http
