#include "http/connection_registry.h"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace stavora::http {
namespace {

// A connection that only records being closed.
class Connection final : public ManagedConnection {
 public:
  using ManagedConnection::ManagedConnection;
  using ManagedConnection::pass_ticket;
  void close_now() override { ++closes; }
  int closes = 0;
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

}  // namespace
}  // namespace stavora::http
