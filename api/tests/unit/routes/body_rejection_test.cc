/*
 * Checks the plain-text answers for refused request bodies, built either by the two direct
 * functions or from a decoder result; both routes must give the same status and text.
 */
#include "routes/body_rejection.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace stavora::routes {
namespace {

TEST(BodyRejectionTest, PlainTextAnswerForEachRefusal) {
  struct Case {
    http::Response response;
    unsigned status;
    const char* body;
  };
  // The limit is written out as 262144, which is 256 * 1024, so a change to the number clients see
  // fails here.
  const Case cases[] = {
      {body_too_large_response(), 413, "Request body is larger than 262144 bytes"},
      {body_undecodable_response(), 400, "Request body could not be decoded"},
      {body_rejection_response(BodyDecoder::Result::too_large), 413, "Request body is larger than 262144 bytes"},
      {body_rejection_response(BodyDecoder::Result::undecodable), 400, "Request body could not be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.response.status, c.status);
    ASSERT_EQ(c.response.headers.size(), 1u);
    EXPECT_EQ(c.response.headers.begin()->name, "content-type");
    EXPECT_EQ(c.response.headers.begin()->value, "text/plain; charset=utf-8");
    const auto* body = std::get_if<std::string>(&c.response.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body, c.body);
  }
}

}  // namespace
}  // namespace stavora::routes
