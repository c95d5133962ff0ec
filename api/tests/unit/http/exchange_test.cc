#include "http/exchange.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/task.h"
#include "http/limits.h"

namespace stavora::http {
namespace {

using Phase = Exchange::Phase;
using Ending = Exchange::Ending;

// A response body that only counts being abandoned.
class Body final : public BodyStream {
 public:
  common::Task<BodyChunk> next() override { co_return BodyChunk::end(); }
  void abandon() noexcept override { ++abandoned; }
  int abandoned = 0;
};

// An observer that keeps what it is told.
class Records final : public RequestObserver {
 public:
  struct Kept {
    unsigned status;
    std::string failure;
    bool complete;
    std::uint64_t bytes_sent;
  };
  void request_finished(const RequestRecord& record) noexcept override {
    kept.push_back({record.status, std::string(record.provenance->failure), record.complete,
                    record.bytes_sent});
  }
  void connection_opened(Protocol) noexcept override {}
  void connection_closed(Protocol) noexcept override {}
  std::vector<Kept> kept;
};

// A front end that moves a request the wrong way (answers twice from idle, handles a
// request that was never begun, begins one while another is in progress) is stopped there.
TEST(ExchangeTest, RefusesMovesThePhasesDoNotAllow) {
  const struct {
    std::vector<Phase> path;
    Phase refused;
  } cases[] = {
      {{}, Phase::handling},
      {{}, Phase::finished},
      {{Phase::receiving}, Phase::receiving},
      {{Phase::receiving}, Phase::finished},
      {{Phase::receiving, Phase::handling}, Phase::receiving},
      {{Phase::receiving, Phase::handling, Phase::responding}, Phase::handling},
      {{Phase::receiving, Phase::handling, Phase::responding, Phase::finished}, Phase::abandoned},
      {{Phase::receiving, Phase::abandoned}, Phase::responding},
  };
  for (const auto& c : cases) {
    Exchange exchange;
    for (Phase step : c.path) exchange.advance(step);
    EXPECT_THROW(exchange.advance(c.refused), IllegalPhaseMove)
        << "to " << phase_name(c.refused) << " after " << c.path.size() << " moves";
  }
}

// Whoever abandons first (the client's leaving, a reset, a deadline) lets go of the body
// being pulled, once; the reason reported is the first one.
TEST(ExchangeTest, AbandonLetsGoOfThePumpedBodyOnceAndKeepsTheFirstReason) {
  Exchange exchange;
  Body body;
  exchange.begin(false);
  exchange.advance(Phase::handling);
  exchange.answer(200, {});
  exchange.pump(&body);
  exchange.abandon(Ending::client_left);
  exchange.abandon(Ending::deadline);
  EXPECT_EQ(body.abandoned, 1);
  EXPECT_EQ(exchange.phase(), Phase::abandoned);
  EXPECT_EQ(exchange.ending(), Ending::client_left);
}

// One record per request: a client that left is reported as such with the bytes it took;
// a request answered whole is complete and has no failure.
TEST(ExchangeTest, ReportsOnceWithTheClientsLeaving) {
  Records records;
  ConnectionInfo info;
  Exchange exchange;
  exchange.begin(true);
  exchange.advance(Phase::handling);
  exchange.answer(200, {});
  exchange.abandon(Ending::client_left);
  exchange.report(records, Protocol::http1, info, nullptr, 17);
  exchange.report(records, Protocol::http1, info, nullptr, 17);
  exchange.reset();

  exchange.begin(true);
  exchange.answer(404, {});
  exchange.advance(Phase::finished);
  exchange.report(records, Protocol::http1, info, nullptr, 90);

  ASSERT_EQ(records.kept.size(), 2u);
  EXPECT_EQ(records.kept[0].status, 200u);
  EXPECT_EQ(records.kept[0].failure, client_closed_kind);
  EXPECT_FALSE(records.kept[0].complete);
  EXPECT_EQ(records.kept[0].bytes_sent, 17u);
  EXPECT_EQ(records.kept[1].status, 404u);
  EXPECT_EQ(records.kept[1].failure, "");
  EXPECT_TRUE(records.kept[1].complete);
}

// The body's whole deadline counts from the request's start, whenever it is first asked.
TEST(ExchangeTest, BodyDeadlineCountsFromTheStart) {
  Exchange exchange;
  exchange.begin(true);
  const auto started = exchange.started();
  EXPECT_EQ(exchange.body_deadline(), started + limits::client_body_timeout);
}

}  // namespace
}  // namespace stavora::http
