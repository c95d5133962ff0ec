/*
 * Checks the conversion of an upstream's response into the proxy's own: the status and all header
 * pairs carry over, and the body stays a stream.
 */
#include "proxy_relay/into_http_response.h"

#include <gtest/gtest.h>

namespace stavora::proxy_relay {
namespace {

TEST(IntoHttpResponseTest, StatusAndEveryPairWithRepeatedNamesTogether) {
  client::UpstreamResponse upstream;
  upstream.status = 201;
  for (auto [name, value] : {std::pair{"set-cookie", "a"}, {"content-length", "5"}, {"set-cookie", "b"},
                             {"connection", "close"}, {"set-cookie", "c"}}) {
    upstream.headers.add(name, value);
  }
  const http::Response response = IntoHttpResponse::into_http_response(std::move(upstream));
  EXPECT_EQ(response.status, 201u);
  std::vector<std::string> pairs;
  for (const auto& f : response.headers) pairs.push_back(f.name + "=" + f.value);
  // Repeated names gather where the name first appeared, with values in arrival order. The
  // content-length and connection pairs are passed on by this step, not filtered out.
  EXPECT_EQ(pairs, (std::vector<std::string>{"set-cookie=a", "set-cookie=b", "set-cookie=c",
                                             "content-length=5", "connection=close"}));
  EXPECT_TRUE(std::holds_alternative<http::StreamedBody>(response.body));
}

}  // namespace
}  // namespace stavora::proxy_relay
