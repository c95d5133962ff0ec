// An ordered multi-map of header fields, as they arrived or as they will be written.
// Lookups ignore case; the order of pairs is kept, so repeated fields keep their order.
// Clearing keeps the fields' storage, so a list reused for every request of a connection
// stops allocating once it has seen the connection's largest head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stavora::http {

struct HeaderField {
  std::string name;
  std::string value;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// The field names that writing a response treats apart.
enum class KnownField {
  other,
  connection,
  content_length,
  date,
  keep_alive,
  proxy_connection,
  transfer_encoding,
  upgrade,
};

// Which known field `name` is, ignoring case. The length picks the names to compare, so
// most names cost one comparison or none.
KnownField known_field(std::string_view name) noexcept;

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = default;
  HeaderList& operator=(const HeaderList&) = default;
  HeaderList(HeaderList&& other) noexcept
      : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {
    other.fields_.clear();
  }
  HeaderList& operator=(HeaderList&& other) noexcept {
    fields_ = std::move(other.fields_);
    size_ = std::exchange(other.size_, 0);
    other.fields_.clear();
    return *this;
  }

  void add(std::string_view name, std::string_view value);
  // Adds the field with its name in lower case.
  void add_lowercase(std::string_view name, std::string_view value);
  // The first value of the field, or nullptr.
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // True when some name occurs more than once.
  bool has_repeated_names() const noexcept;
  void clear() noexcept { size_ = 0; }
  void reserve(std::size_t n) { fields_.reserve(n); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  HeaderField& next_field();

  std::vector<HeaderField> fields_;  // the first size_ are in use
  std::size_t size_ = 0;
};

}  // namespace stavora::http
