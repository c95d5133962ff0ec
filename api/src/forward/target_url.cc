#include "forward/target_url.h"

#include <cstdlib>

#include "common/ascii.h"
#include "common/utf8.h"

namespace stavora::forward {

namespace {

void drop_last_segment(std::string& output) {
  const auto slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// Dot-segment removal as a URI resolver does it, so an upstream that normalises its
// paths sees the same path we confined.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last_segment(output);
    } else if (input == "/..") {
      input = "/";
      drop_last_segment(output);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      auto end = input.find('/', 1);
      if (end == std::string_view::npos) end = input.size();
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// ';' is escaped although a path may carry it: servers that strip path parameters would
// otherwise turn a segment such as "..;" into a dot segment after it was confined here.
bool stays_literal(unsigned char c) noexcept {
  if (common::is_alnum(static_cast<char>(c))) return true;
  constexpr std::string_view others = "-._~!$&'()*+,=:@/";
  return others.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_encoded(std::string& out, std::string_view path) {
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_literal(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(common::upper_hex_digit(c >> 4));
      out.push_back(common::upper_hex_digit(c));
    }
  }
}

}  // namespace

std::string build_target_url(std::string_view base, std::string_view decoded_remainder) {
  std::string path = "/";
  path.append(decoded_remainder);
  path = remove_dot_segments(path);  // always starts with '/'

  std::string target;
  target.reserve(base.size() + 3 + path.size() * 3);
  target.append(base);
  target.append("/v1");
  append_encoded(target, path);
  return target;
}

}  // namespace stavora::forward
