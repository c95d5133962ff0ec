#include "forward/target_url.h"

#include "common/ascii.h"

namespace stavora::forward {

namespace {

// ';' is escaped although a path may carry it: servers that strip path parameters would
// otherwise turn a segment such as "..;" into a dot segment after it was confined here.
bool stays_literal(unsigned char c) noexcept {
  if (common::is_alnum(static_cast<char>(c))) return true;
  constexpr std::string_view others = "-._~!$&'()*+,=:@/";
  return others.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_encoded(std::string& out, std::string_view segment) {
  for (const char ch : segment) {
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

// The most `append_confined_path` appends for a remainder of `size` bytes.
std::size_t confined_path_bound(std::size_t size) noexcept { return 3 + 1 + 3 * size; }

// Appends "/v1", then "/" + the remainder with its dot segments removed as a URI resolver
// removes them (so an upstream that normalises its paths sees the path confined here),
// segment by segment, each escaped. The dots of a removed segment never reach below "/v1".
void append_confined_path(std::string& out, std::string_view remainder) {
  out.append("/v1");
  const std::size_t root = out.size();
  for (;;) {
    const std::size_t slash = remainder.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = remainder.substr(0, slash);
    if (segment == "..") {
      // The segment written last goes; every written segment starts with '/'.
      const std::size_t previous = out.rfind('/');
      out.resize(previous == std::string::npos || previous < root ? root : previous);
    }
    if (segment == "." || segment == "..") {
      if (last) out.push_back('/');
    } else {
      out.push_back('/');
      append_encoded(out, segment);
    }
    if (last) return;
    remainder.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string build_target_url(std::string_view base, std::string_view decoded_remainder) {
  std::string target;
  target.reserve(base.size() + confined_path_bound(decoded_remainder.size()));
  target.append(base);
  append_confined_path(target, decoded_remainder);
  return target;
}

UpstreamBase read_upstream_base(std::string_view base) {
  return UpstreamBase{std::string(base), client::parse_plain_url(base)};
}

UpstreamTarget build_upstream_target(const UpstreamBase& base,
                                     std::string_view decoded_remainder) {
  UpstreamTarget target{build_target_url(base.url, decoded_remainder), nullptr, 0};
  if (base.parts) {
    // The target is the base followed by a "/" and plain or escaped characters: the base's
    // origin, and a path from where the base's path begins to the end.
    target.origin = base.parts->origin;
    target.path_start = base.url.size() - base.parts->path_and_query.size();
  }
  return target;
}

std::optional<client::UpstreamUrl> UpstreamTarget::parts() const {
  if (!origin) return std::nullopt;
  return client::UpstreamUrl{origin, url.substr(path_start)};
}

}  // namespace stavora::forward
