// The route table: which request paths and methods are forwarded, and to which
// upstream. Five route groups, each a fixed path prefix with a catch-all remainder,
// admitted methods and the environment variable naming its upstream. Every worker
// matches against the same constant table; anything it does not match gets 404.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stavora::routes {

struct RouteGroup {
  std::string_view module;        // "rest_v1", "grpc_user_v1", ...
  std::string_view prefix;        // literal start of the path; the rest is the remainder
  std::span<const std::string_view> methods;  // admitted, in registration order
  std::string_view env_var;       // names the upstream base URL
  std::string_view default_base;  // used when `env_var` is unset or not valid UTF-8
};

// One registered resource: a group's pattern guarded by exactly one method.
struct RouteResource {
  const RouteGroup* group;
  std::string_view method;
  std::string_view name;  // "forward" for every resource
};

inline constexpr std::size_t route_group_count = 5;

// The five groups in registration order.
std::span<const RouteGroup> route_groups() noexcept;

// The eight resources in registration order: the REST group's DELETE, GET, POST and
// PUT, then one POST per gRPC group.
std::span<const RouteResource> route_resources() noexcept;

// The value of the group's environment variable, read anew on each call and used
// unchanged (even when empty); the group's default when it is unset or not UTF-8.
std::string base_url(const RouteGroup& group);

// The base URL that `value` of the group's variable gives (nullptr: unset), by the same
// rule.
std::string_view base_url_for(const RouteGroup& group, const char* value) noexcept;

struct RouteMatch {
  const RouteGroup* group;  // never null
  std::string remainder;    // the captured rest of the path, fully decoded
};

// The first resource whose prefix starts the decoded path and whose method equals
// `method` (case-sensitive, so HEAD never matches GET). `raw_path` is the request
// path as received, without its query.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view raw_path);

}  // namespace stavora::routes
