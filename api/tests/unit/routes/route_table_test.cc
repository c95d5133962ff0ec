#include "routes/route_table.h"
#include "routes/upstream_bases.h"

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace stavora::routes {
namespace {

// Sets or unsets one environment variable for a test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const RouteGroup& group_named(std::string_view module) {
  for (const auto& group : route_groups()) {
    if (group.module == module) return group;
  }
  ADD_FAILURE() << "no group " << module;
  return route_groups().front();
}

// Each group reads its own variable, named here independently of the table under test,
// and falls back to its own loopback default when that variable is unset.
TEST(RouteTableTest, EachGroupReadsItsOwnVariableOrItsDefault) {
  struct Expected {
    std::string_view module;
    const char* variable;
    std::string_view default_base;
  };
  const Expected cases[] = {
      {"rest_v1", "REST_URL", "http://localhost:3006"},
      {"grpc_agent_v2", "AGENT_URL", "http://localhost:3004"},
      {"grpc_lambda_v1", "LAMBDA_URL", "http://localhost:3002"},
      {"grpc_reconfig_v1", "RECONFIG_URL", "http://localhost:3003"},
      {"grpc_user_v1", "USER_URL", "http://localhost:3005"},
  };
  ASSERT_EQ(route_groups().size(), std::size(cases));
  {
    // Every variable set at once, each to a value naming it: a group must read its own.
    std::optional<ScopedEnv> env[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      env[i].emplace(cases[i].variable, (std::string("http://") + cases[i].variable).c_str());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.variable);
      EXPECT_EQ(base_url(group_named(c.module)), std::string("http://") + c.variable);
    }
  }
  for (const auto& unset : cases) {
    SCOPED_TRACE(unset.variable);
    const ScopedEnv env(unset.variable, nullptr);
    EXPECT_EQ(base_url(group_named(unset.module)), unset.default_base);
  }
}

TEST(RouteTableTest, BaseUrlIsReadOnEveryCallAndUsedUnchanged) {
  const auto& rest = group_named("rest_v1");
  ASSERT_EQ(rest.env_var, "REST_URL");
  const std::pair<const char*, std::string_view> cases[] = {
      {"http://upstream:8080", "http://upstream:8080"},
      {"http://upstream:8080/", "http://upstream:8080/"},
      {" http://upstream/api ", " http://upstream/api "},
      {"", ""},
      {"not a url", "not a url"},
      {"http://caf\xC3\xA9", "http://caf\xC3\xA9"},
      {"http://bad\xFF", "http://localhost:3006"},  // not UTF-8: the default
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    const ScopedEnv env("REST_URL", value);
    EXPECT_EQ(base_url(rest), expected);
  }
  // Another group's variable has no effect.
  const ScopedEnv user("USER_URL", "http://user");
  const ScopedEnv unset("REST_URL", nullptr);
  EXPECT_EQ(base_url(rest), "http://localhost:3006");
}

// A worker keeps what it worked out from each variable's value, and must still follow
// every change of the value from one request to the next.
TEST(RouteTableTest, WorkerBasesFollowEveryChangeOfTheVariable) {
  const auto& rest = group_named("rest_v1");
  const auto& user = group_named("grpc_user_v1");
  UpstreamBases bases;
  const struct {
    const char* value;            // nullptr: unset
    std::string_view url;         // the base in use
    std::string_view host;        // its host, when it has the plain form; empty otherwise
  } steps[] = {
      {"http://a:1", "http://a:1", "a"},
      {"http://a:1", "http://a:1", "a"},
      {"http://c:1", "http://c:1", "c"},  // same length, other bytes
      {"http://c:1/", "http://c:1/", "c"},
      {"http://c:1", "http://c:1", "c"},
      {"", "", ""},
      {nullptr, "http://localhost:3006", "localhost"},
      {"", "", ""},
      {"http://bad\xFF", "http://localhost:3006", "localhost"},
      {"http://[::1]:2", "http://[::1]:2", ""},
      {"http://a:1", "http://a:1", "a"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value ? step.value : "(unset)");
    const ScopedEnv env("REST_URL", step.value);
    const ScopedEnv other("USER_URL", "http://user:5");
    const forward::UpstreamBase& base = bases.current(rest);
    EXPECT_EQ(base.url, step.url);
    EXPECT_EQ(base.parts ? base.parts->origin->host : "", step.host);
    EXPECT_EQ(bases.current(user).url, "http://user:5");
  }
}

TEST(RouteTableTest, ResourcesAreRegisteredRestFirstThenOnePostPerGrpcGroup) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"rest_v1", "DELETE"},         {"rest_v1", "GET"},          {"rest_v1", "POST"},
      {"rest_v1", "PUT"},            {"grpc_agent_v2", "POST"},   {"grpc_lambda_v1", "POST"},
      {"grpc_reconfig_v1", "POST"},  {"grpc_user_v1", "POST"},
  };
  const auto resources = route_resources();
  ASSERT_EQ(resources.size(), std::size(expected));
  for (std::size_t i = 0; i < resources.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(resources[i].group->module, expected[i].first);
    EXPECT_EQ(resources[i].method, expected[i].second);
    EXPECT_EQ(resources[i].name, "forward");
  }
}

TEST(RouteTableTest, MatchesWholeDecodedPathAndExactMethod) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view module;  // empty: no resource matches (404)
    std::string_view remainder;
  };
  const Case cases[] = {
      {"GET", "/v1/", "rest_v1", ""},
      {"GET", "/v1/items/7", "rest_v1", "items/7"},
      {"DELETE", "/v1/items", "rest_v1", "items"},
      {"POST", "/v1/items", "rest_v1", "items"},
      {"PUT", "/v1/items", "rest_v1", "items"},
      {"GET", "/v1//x/", "rest_v1", "/x/"},
      {"GET", "/v1", "", ""},
      {"GET", "/v1x", "", ""},
      {"GET", "/", "", ""},
      {"GET", "", "", ""},
      {"GET", "/api/v1/x", "", ""},
      {"GET", "/V1/x", "", ""},
      // Methods the group does not admit, and methods in another case, get no resource.
      {"HEAD", "/v1/items", "", ""},
      {"PATCH", "/v1/items", "", ""},
      {"OPTIONS", "/v1/items", "", ""},
      {"get", "/v1/items", "", ""},
      // Escapes are decoded before matching, except an escaped '/'.
      {"GET", "/%76%31/x", "rest_v1", "x"},
      {"GET", "/v1%2Fx", "", ""},
      {"GET", "/v1%2fx", "", ""},
      {"GET", "/v1/a%2Fb", "rest_v1", "a/b"},
      {"GET", "/v1/a%252Fb", "rest_v1", "a%2Fb"},
      {"GET", "/v1/a%2Bb+c", "rest_v1", "a+b+c"},
      {"GET", "/v1/%2e%2e/admin", "rest_v1", "../admin"},
      {"GET", "/v1/a%0Ab", "rest_v1", "a\nb"},
      {"GET", "/v1/caf%C3%A9", "rest_v1", "caf\xC3\xA9"},
      {"GET", "/v1/%FF", "rest_v1", "\xEF\xBF\xBD"},
      // gRPC groups admit POST only; their prefixes are literal and case-sensitive.
      {"POST", "/stavora.user.v1.User/GetUser", "grpc_user_v1", "GetUser"},
      {"POST", "/stavora.user.v1.User/", "grpc_user_v1", ""},
      {"POST", "/stavora.agent.v2.Agent/Run", "grpc_agent_v2", "Run"},
      {"POST", "/stavora.lambda.v1.Lambda/Invoke", "grpc_lambda_v1", "Invoke"},
      {"POST", "/stavora.reconfig.v1.Reconfig/Apply", "grpc_reconfig_v1", "Apply"},
      {"POST", "/stavora%2Euser.v1.User/GetUser", "grpc_user_v1", "GetUser"},
      {"GET", "/stavora.user.v1.User/GetUser", "", ""},
      {"PUT", "/stavora.user.v1.User/GetUser", "", ""},
      {"POST", "/stavora.user.v1.User", "", ""},
      {"POST", "/stavoraXuser.v1.User/GetUser", "", ""},
      {"POST", "/stavora.user.v1.user/GetUser", "", ""},
      {"POST", "/stavora.agent.v1.Agent/Run", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << ' ' << c.path);
    const auto match = match_route(c.method, c.path);
    if (c.module.empty()) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->group->module, c.module);
    EXPECT_EQ(match->remainder, c.remainder);
  }
}

}  // namespace
}  // namespace stavora::routes
