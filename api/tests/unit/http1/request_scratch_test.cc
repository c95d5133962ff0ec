/*
 * Checks when an idle connection may hold on to its scratch: the pool's answer depends on how many
 * are lent out and on how large the scratch has grown.
 */
#include "http1/request_scratch.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "http/limits.h"

namespace stavora::http1 {
namespace {

TEST(ScratchPoolTest, IdleConnectionsKeepScratchOnlyWithinTheWorkersBound) {
  ScratchPool pool;
  std::vector<std::unique_ptr<RequestScratch>> lent;
  for (std::size_t i = 0; i < limits::max_request_scratch_lent_per_worker; ++i) {
    lent.push_back(pool.take());
  }
  // Exactly at the limit is still allowed; the next loan tips the answer to false.
  EXPECT_TRUE(pool.may_keep_between_requests(*lent.back()));
  lent.push_back(pool.take());
  EXPECT_FALSE(pool.may_keep_between_requests(*lent.back()));
  pool.give_back(std::move(lent.back()));
  lent.pop_back();
  // The emptied slot was popped first, so this asks about a scratch still lent.
  EXPECT_TRUE(pool.may_keep_between_requests(*lent.back()));
}

TEST(ScratchPoolTest, ScratchGrownBeyondItsUsualSizeIsNotKeptByAnIdleConnection) {
  ScratchPool pool;
  auto output_grown = pool.take();
  // Reserving writes no bytes, so capacity alone causes the refusal.
  output_grown->output.reserve(64 * 1024);
  EXPECT_FALSE(pool.may_keep_between_requests(*output_grown));
  auto head_grown = pool.take();
  head_grown->head.headers.add("x-long", std::string(8 * 1024, 'a'));
  EXPECT_FALSE(pool.may_keep_between_requests(*head_grown));
  EXPECT_TRUE(pool.may_keep_between_requests(*pool.take()));
}

}  // namespace
}  // namespace stavora::http1
