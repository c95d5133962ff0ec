// An ordered multi-map of header fields, as they arrived or as they will be written.
// Lookups ignore case; the order of pairs is kept, so repeated fields keep their order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace stavora::http {

struct HeaderField {
  std::string name;
  std::string value;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

class HeaderList {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of the field, or nullptr.
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  void clear() noexcept { fields_.clear(); }

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace stavora::http
