#include "http2/response_plan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/task.h"

namespace stavora::http2 {
namespace {

// A stream that announces `length` (or nothing) and ends at once.
class EmptyBody final : public http::BodyStream {
 public:
  explicit EmptyBody(std::optional<std::uint64_t> length) : length_(length) {}
  common::Task<http::BodyChunk> next() override { co_return http::BodyChunk::end(); }
  std::optional<std::uint64_t> announced_length() const noexcept override { return length_; }

 private:
  std::optional<std::uint64_t> length_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const ResponsePlan& plan) {
  Fields out;
  for (const auto& field : plan.fields) out.emplace_back(field.name, field.value);
  return out;
}

http::Response relayed(unsigned status, const Fields& headers,
                       std::optional<std::uint64_t> announced = std::nullopt) {
  http::Response response;
  response.status = status;
  for (const auto& [name, value] : headers) response.headers.add(name, value);
  response.body = std::make_unique<EmptyBody>(announced);
  return response;
}

constexpr const char* date = "Tue, 15 Dec 2026 05:14:07 GMT";

TEST(ResponsePlanTest, RelayedHeadKeepsItsFieldsButNotTheConnectionScopedOnes) {
  const http::Response response = relayed(
      200, {{"Content-Type", "text/plain"}, {"content-length", "5"}, {"set-cookie", "a=1"},
            {"Connection", "close"}, {"keep-alive", "timeout=5"}, {"upgrade", "h2c"},
            {"proxy-connection", "keep-alive"}, {"transfer-encoding", "chunked"},
            {"set-cookie", "b=2"}, {"content-encoding", "gzip"}, {"TE", "trailers"}, {"te", "x"},
            {"tee", "kept"}},
      5);
  const ResponsePlan plan = plan_response(response, false, date);
  EXPECT_EQ(plan.body, BodyKind::streamed);
  EXPECT_EQ(fields_of(plan), (Fields{{":status", "200"},
                                     {"content-length", "5"},
                                     {"content-type", "text/plain"},
                                     {"set-cookie", "a=1"},
                                     {"set-cookie", "b=2"},
                                     {"content-encoding", "gzip"},
                                     {"tee", "kept"},
                                     {"date", date}}));
}

TEST(ResponsePlanTest, DateIsAddedOnlyWhenAbsent) {
  const ResponsePlan plan =
      plan_response(relayed(200, {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}), false, date);
  EXPECT_EQ(fields_of(plan),
            (Fields{{":status", "200"}, {"date", "Mon, 01 Jan 2024 00:00:00 GMT"}}));
}

TEST(ResponsePlanTest, BodyKindAndLengthByStatusAndBody) {
  struct Case {
    const char* name;
    http::Response response;
    bool head_request;
    BodyKind body;
    Fields fields;
  };
  auto fixed = [](unsigned status, std::string body, Fields headers = {}) {
    http::Response response;
    response.status = status;
    for (const auto& [name, value] : headers) response.headers.add(name, value);
    response.body = std::move(body);
    return response;
  };
  Case cases[] = {
      {"relayed 204 keeps the length it announces, no DATA",
       relayed(204, {{"content-length", "5"}}, 5), false, BodyKind::none,
       {{":status", "204"}, {"content-length", "5"}, {"date", date}}},
      {"relayed 100", relayed(100, {}), false, BodyKind::none, {{":status", "100"}, {"date", date}}},
      {"relayed 102", relayed(102, {}), false, BodyKind::none, {{":status", "102"}, {"date", date}}},
      {"relayed 304 takes the ordinary path", relayed(304, {{"content-length", "7"}}, 7), false,
       BodyKind::streamed, {{":status", "304"}, {"content-length", "7"}, {"date", date}}},
      {"relayed answer to HEAD keeps the length announced", relayed(200, {{"content-length", "7"}}, 7),
       true, BodyKind::none, {{":status", "200"}, {"content-length", "7"}, {"date", date}}},
      {"stream announcing no length: a relayed content-length is not written",
       relayed(200, {{"content-length", "7"}, {"x-a", "1"}}), false, BodyKind::streamed,
       {{":status", "200"}, {"x-a", "1"}, {"date", date}}},
      {"stream announcing a length of its own, whatever the fields say",
       relayed(200, {{"Content-Length", "9"}}, 0), false, BodyKind::streamed,
       {{":status", "200"}, {"content-length", "0"}, {"date", date}}},
      {"empty response", http::Response::empty(404), false, BodyKind::none,
       {{":status", "404"}, {"content-length", "0"}, {"date", date}}},
      {"text of its own size, whatever length it claims",
       fixed(504, "timed out\n", {{"content-length", "99"}, {"content-type", "text/plain"}}), false,
       BodyKind::fixed,
       {{":status", "504"}, {"content-length", "10"}, {"content-type", "text/plain"}, {"date", date}}},
      {"empty text", fixed(400, ""), false, BodyKind::none,
       {{":status", "400"}, {"content-length", "0"}, {"date", date}}},
      {"text with 204", fixed(204, "x"), false, BodyKind::none, {{":status", "204"}, {"date", date}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponsePlan plan = plan_response(c.response, c.head_request, date);
    EXPECT_EQ(plan.body, c.body);
    EXPECT_EQ(fields_of(plan), c.fields);
  }
}

}  // namespace
}  // namespace stavora::http2
