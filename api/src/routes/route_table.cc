/*
 * Matches a request's method and path against a table built at compile time, and picks the
 * upstream base URL for a group. The groups are expanded into one resource per admitted method,
 * and match_route scans these in order until one fits. A match points into the constant groups
 * array, so the pointer stays valid for the life of the process.
 */
#include "routes/route_table.h"

#include <cstdlib>

#include <array>
#include <cstddef>

#include "common/utf8.h"
#include "http/path_decoding.h"

namespace stavora::routes {

namespace {

constexpr std::string_view rest_methods[] = {"DELETE", "GET", "POST", "PUT"};
constexpr std::string_view grpc_methods[] = {"POST"};

constexpr RouteGroup groups[] = {
    {"rest_v1", "/v1/", rest_methods, "REST_URL", "http://localhost:3006"},
    {"grpc_agent_v2", "/stavora.agent.v2.Agent/", grpc_methods, "AGENT_URL", "http://localhost:3004"},
    {"grpc_lambda_v1", "/stavora.lambda.v1.Lambda/", grpc_methods, "LAMBDA_URL",
     "http://localhost:3002"},
    {"grpc_reconfig_v1", "/stavora.reconfig.v1.Reconfig/", grpc_methods, "RECONFIG_URL",
     "http://localhost:3003"},
    {"grpc_user_v1", "/stavora.user.v1.User/", grpc_methods, "USER_URL", "http://localhost:3005"},
};

static_assert(std::size(groups) == route_group_count);

// Four REST methods plus one for each of the four gRPC groups make 8; std::array needs the count
// as a constant.
constexpr std::size_t resource_count = [] {
  std::size_t n = 0;
  for (const auto& group : groups) n += group.methods.size();
  return n;
}();

// Resources follow the groups' order, and within a group the order of its methods.
constexpr std::array<RouteResource, resource_count> resources = [] {
  std::array<RouteResource, resource_count> out{};
  std::size_t i = 0;
  for (const auto& group : groups) {
    for (const auto method : group.methods) out[i++] = RouteResource{&group, method, "forward"};
  }
  return out;
}();

}  // namespace

std::span<const RouteGroup> route_groups() noexcept { return groups; }

std::span<const RouteResource> route_resources() noexcept { return resources; }

std::optional<RouteMatch> match_route(std::string_view method, std::string_view raw_path) {
  const std::string path = http::decode_path_for_matching(raw_path);
  for (const auto& resource : resources) {
    // The remainder may hold any characters, so a prefix match covers the whole path.
    if (resource.method != method || !path.starts_with(resource.group->prefix)) continue;
    // With the prefix "/v1/", a decoded path "/v1/a/b" leaves "a/b"; the path "/v1/" itself
    // matches with an empty remainder.
    const std::string_view captured = std::string_view(path).substr(resource.group->prefix.size());
    return RouteMatch{resource.group, http::decode_remainder(captured)};
  }
  return std::nullopt;
}

std::string base_url(const RouteGroup& group) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(group.env_var);
  return std::string(base_url_for(group, std::getenv(name.c_str())));
}

// The result may view `value` itself, so it must be used or copied before the environment changes.
std::string_view base_url_for(const RouteGroup& group, const char* value) noexcept {
  if (value == nullptr || !common::is_valid_utf8(value)) return group.default_base;
  return value;
}

}  // namespace stavora::routes
