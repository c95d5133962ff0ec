/*
 * Keeps header fields in slots that are used again: adding a field writes over the next slot past
 * the live count, and storage grows only when no slot is left. Names are compared without regard
 * to case through a lookup table built at compile time. The linear searches and the sorting of
 * names into known fields all rest on that one comparison.
 */
#include "http/header_list.h"

#include <array>

#include "common/ascii.h"

namespace stavora::http {

namespace {
// Every byte in lower case, so that a comparison ignoring case costs a lookup per byte.
constexpr std::array<char, 256> make_lower_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = common::to_lower(static_cast<char>(c));
  return table;
}
constexpr std::array<char, 256> lower_table = make_lower_table();

// Where char is signed, a byte above 127 would index below the table without the cast.
char lower(char c) noexcept { return lower_table[static_cast<unsigned char>(c)]; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The length picks the candidates, so a name is compared with two at most: 10 bytes means
// "connection", then "keep-alive". A new name must stand under its exact length or it never
// matches.
KnownField known_field(std::string_view name) noexcept {
  switch (name.size()) {
    case 4:
      return iequals(name, "date") ? KnownField::date : KnownField::other;
    case 7:
      return iequals(name, "upgrade") ? KnownField::upgrade : KnownField::other;
    case 10:
      if (iequals(name, "connection")) return KnownField::connection;
      return iequals(name, "keep-alive") ? KnownField::keep_alive : KnownField::other;
    case 14:
      return iequals(name, "content-length") ? KnownField::content_length : KnownField::other;
    case 16:
      return iequals(name, "proxy-connection") ? KnownField::proxy_connection : KnownField::other;
    case 17:
      return iequals(name, "transfer-encoding") ? KnownField::transfer_encoding
                                                : KnownField::other;
    default:
      return KnownField::other;
  }
}

// A reused slot still holds its former name and value, so callers must overwrite both.
HeaderField& HeaderList::next_field() {
  if (size_ == fields_.size()) fields_.emplace_back();
  return fields_[size_++];
}

void HeaderList::add(std::string_view name, std::string_view value) {
  HeaderField& field = next_field();
  field.name.assign(name);
  field.value.assign(value);
}

void HeaderList::add_lowercase(std::string_view name, std::string_view value) {
  HeaderField& field = next_field();
  field.name.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) field.name[i] = lower(name[i]);
  field.value.assign(value);
}

// Gives the first match only; later fields of the same name stay unseen. Null when there is none.
const std::string* HeaderList::find(std::string_view name) const noexcept {
  for (auto it = begin(); it != end(); ++it) {
    if (iequals(it->name, name)) return &it->value;
  }
  return nullptr;
}

// Compares each pair once, without allocating: 10 distinct names take 45 comparisons, and names of
// unequal length drop out at the size check.
bool HeaderList::has_repeated_names() const noexcept {
  for (auto a = begin(); a != end(); ++a) {
    for (auto b = a + 1; b != end(); ++b) {
      if (iequals(a->name, b->name)) return true;
    }
  }
  return false;
}

}  // namespace stavora::http
