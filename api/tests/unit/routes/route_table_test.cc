#include "routes/route_table.h"

#include <gtest/gtest.h>

namespace stavora::routes {
namespace {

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
