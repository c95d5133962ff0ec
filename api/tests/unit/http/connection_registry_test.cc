#include "http/connection_registry.h"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace stavora::http {
namespace {

// A connection that only records being closed or drained.
class Connection final : public ManagedConnection {
 public:
  using ManagedConnection::ManagedConnection;
  using ManagedConnection::pass_ticket;
  void close_now() override { ++closes; }
  void begin_drain() override { ++drains; }
  int closes = 0;
  int drains = 0;
};

// A connection counts once from its ticket's issue to the end of whoever holds the ticket
// last, however often the ticket moves on the way.
TEST(ConnectionRegistryTest, TicketCountsOnceUntilItsLastHolderEnds) {
  ConnectionRegistry registry;
  ConnectionTicket ticket = registry.issue();
  ConnectionTicket carried = std::move(ticket);
  EXPECT_EQ(registry.count(), 1u);

  // A handshake holds the ticket, then passes it to the connection that serves.
  auto handshake = std::make_unique<Connection>(std::move(carried));
  auto served = std::make_unique<Connection>(handshake->pass_ticket());
  EXPECT_EQ(registry.count(), 1u);

  // Until it ends, the handshake can still be closed with the rest.
  registry.close_all();
  EXPECT_EQ(handshake->closes, 1);
  EXPECT_EQ(served->closes, 1);
  handshake.reset();
  EXPECT_EQ(registry.count(), 1u);
  EXPECT_FALSE(registry.empty());
  served.reset();
  EXPECT_EQ(registry.count(), 0u);
  EXPECT_TRUE(registry.empty());
}

// A ticket no connection took (the connection was dropped on its way) gives its place back.
TEST(ConnectionRegistryTest, UnusedTicketGivesItsPlaceBack) {
  ConnectionRegistry registry;
  { const ConnectionTicket first = registry.issue(), second = registry.issue(); }
  EXPECT_EQ(registry.count(), 0u);
}

// Draining reaches every open connection once, is seen by connections that come later, and
// reports the end of the last connection, however the connections were passed along.
TEST(ConnectionRegistryTest, DrainReachesEveryConnectionAndReportsTheLastEnd) {
  ConnectionRegistry registry;
  auto handshake = std::make_unique<Connection>(registry.issue());
  auto idle = std::make_unique<Connection>(registry.issue());
  int emptied = 0;
  registry.drain_all([&] { ++emptied; });
  registry.drain_all([&] { emptied += 100; });  // a second stop signal changes nothing
  EXPECT_TRUE(registry.draining());
  EXPECT_EQ(handshake->drains, 1);
  EXPECT_EQ(idle->drains, 1);

  // The handshake hands its ticket to the connection that serves: no moment without one.
  auto served = std::make_unique<Connection>(handshake->pass_ticket());
  handshake.reset();
  idle.reset();
  EXPECT_EQ(emptied, 0);
  EXPECT_EQ(served->drains, 0);
  served.reset();
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(registry.count(), 0u);
}

}  // namespace
}  // namespace stavora::http
