#include "tls/handshake_admission.h"

#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "http/limits.h"

namespace stavora::tls {
namespace {

TEST(HandshakeAdmissionTest, At256InProgressFurtherConnectionsWaitTheirTurn) {
  boost::asio::io_context context;
  HandshakeAdmission& admission = HandshakeAdmission::of(context);
  EXPECT_EQ(&admission, &HandshakeAdmission::of(context));  // one per worker loop

  std::vector<int> begun;
  for (int i = 0; i < 260; ++i) admission.enter([&begun, i] { begun.push_back(i); });
  EXPECT_EQ(begun.size(), limits::max_handshakes_per_worker);
  EXPECT_EQ(admission.in_progress(), limits::max_handshakes_per_worker);
  EXPECT_EQ(admission.waiting(), 4u);

  // A slot passes to the first waiting connection at once; it begins from the loop.
  admission.leave();
  admission.leave();
  EXPECT_EQ(admission.in_progress(), limits::max_handshakes_per_worker);
  EXPECT_EQ(admission.waiting(), 2u);
  context.poll();
  ASSERT_EQ(begun.size(), 258u);
  EXPECT_EQ(begun[256], 256);
  EXPECT_EQ(begun[257], 257);

  for (int i = 0; i < 10; ++i) admission.leave();
  context.restart();
  context.poll();
  EXPECT_EQ(begun.size(), 260u);
  EXPECT_EQ(admission.in_progress(), 248u);
  EXPECT_EQ(admission.waiting(), 0u);
}

}  // namespace
}  // namespace stavora::tls
