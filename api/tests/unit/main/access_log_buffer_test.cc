#include "main/access_log_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace stavora::main {
namespace {

using Appended = AccessLogBuffer::Appended;

TEST(AccessLogBufferTest, LinesBeyondTheCapacityAreDroppedAndCounted) {
  AccessLogBuffer buffer(20);
  const std::string line = "123456\n";  // 7 bytes
  EXPECT_EQ(buffer.append(line), Appended::kept);                // 7
  EXPECT_EQ(buffer.append(line), Appended::kept_writer_wanted);  // 14: past half
  EXPECT_EQ(buffer.append(line), Appended::dropped);             // 21 would not fit
  EXPECT_EQ(buffer.append("12345\n"), Appended::kept);           // 20 fits exactly
  EXPECT_EQ(buffer.append("\n"), Appended::dropped);
  EXPECT_EQ(buffer.dropped(), 2u);

  // The writer takes whole lines only, and the buffer starts again empty.
  std::string spare;
  spare.reserve(buffer.capacity());
  buffer.take(spare);
  EXPECT_EQ(spare, "123456\n123456\n12345\n");
  spare.clear();
  EXPECT_EQ(buffer.append(line), Appended::kept);
  EXPECT_EQ(buffer.append(line), Appended::kept_writer_wanted);
  EXPECT_EQ(buffer.dropped(), 2u);
}

}  // namespace
}  // namespace stavora::main
