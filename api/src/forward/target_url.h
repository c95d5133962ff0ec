// Where a matched request goes: its route group's upstream base URL, "/v1", and the path
// remainder. The remainder is confined below the upstream's "/v1/" and re-escaped,
// so a client's path can never leave that subtree or add a query or a fragment.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/upstream_url.h"

namespace stavora::forward {

// `base` + "/v1/" + the remainder, after removing the remainder's dot segments (so
// ".." stops at "/v1/") and percent-encoding, with upper-case hex, every byte that is
// not unreserved, a sub-delim other than ';', ':', '@' or '/'. The base is used as it stands: a
// trailing '/' or a path in it stays.
std::string build_target_url(std::string_view base, std::string_view decoded_remainder);

// A base URL with what can be worked out once for every target built on it.
struct UpstreamBase {
  std::string url;
  // The base's parts when it has the plain form (its path as written, possibly empty);
  // nothing when only the whole target can tell what it means.
  std::optional<client::UpstreamUrl> parts;
};

UpstreamBase read_upstream_base(std::string_view base);

// A target URL and, when its base has the plain form, the origin the base gave it and
// where its path begins.
struct UpstreamTarget {
  std::string url;
  std::shared_ptr<const client::UpstreamOrigin> origin;  // null: only `url` tells
  std::size_t path_start = 0;

  // The parts the client would read from `url`, when the base gave them.
  std::optional<client::UpstreamUrl> parts() const;
};

// The target `build_target_url` writes, with the parts the client would read from it.
UpstreamTarget build_upstream_target(const UpstreamBase& base, std::string_view decoded_remainder);

}  // namespace stavora::forward
