// The worker's budget for request bodies and each connection's share of it.
#include "routes/body_budget.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "http/limits.h"

namespace stavora::routes {
namespace {

TEST(BodyBudgetTest, OneConnectionIsRefusedBeyondItsShareWhileOthersStillFit) {
  BodyBudget budget(limits::request_bodies_per_worker_bytes);
  http::ConnectionShares greedy;
  http::ConnectionShares other;
  constexpr std::size_t body = limits::max_request_body_bytes;
  const std::size_t fits = limits::request_body_bytes_per_connection / body;
  {
    std::vector<std::unique_ptr<BodyBudget::Share>> held;
    for (std::size_t i = 0; i < fits; ++i) {
      held.push_back(std::make_unique<BodyBudget::Share>(budget, greedy));
      ASSERT_TRUE(held.back()->resize(body)) << "body " << i << " of the connection's share";
    }
    BodyBudget::Share beyond(budget, greedy);
    EXPECT_FALSE(beyond.resize(body)) << "a connection took more than its share";
    // The worker's budget has room left, and another connection gets it.
    BodyBudget::Share elsewhere(budget, other);
    EXPECT_TRUE(elsewhere.resize(body));
    EXPECT_EQ(greedy.body_bytes, fits * body);
  }
  // Everything held is given back, to the connection and to the worker.
  EXPECT_EQ(greedy.body_bytes, 0u);
  EXPECT_EQ(other.body_bytes, 0u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(BodyBudgetTest, TheWorkersBudgetBoundsEveryConnectionTogether) {
  BodyBudget budget(limits::request_body_bytes_per_connection);  // room for one share only
  http::ConnectionShares first;
  http::ConnectionShares second;
  BodyBudget::Share a(budget, first);
  ASSERT_TRUE(a.resize(limits::request_body_bytes_per_connection));
  BodyBudget::Share b(budget, second);
  EXPECT_FALSE(b.resize(1));
  EXPECT_TRUE(a.resize(0));
  EXPECT_TRUE(b.resize(1));
}

}  // namespace
}  // namespace stavora::routes
