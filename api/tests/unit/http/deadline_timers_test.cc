#include "http/deadline_timers.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace stavora::http {
namespace {

using namespace std::chrono_literals;

struct Passed {
  std::string name;
  Clock::time_point deadline;
  Clock::time_point at;
};

// An entry that writes down when its deadline passed, and may arm another entry then.
class Probe final : public DeadlineEntry {
 public:
  Probe(std::string name, std::vector<Passed>& log) : name_(std::move(name)), log_(log) {}
  void deadline_passed() override {
    log_.push_back({name_, deadline(), Clock::now()});
    if (on_passed) on_passed();
  }
  std::function<void()> on_passed;

 private:
  std::string name_;
  std::vector<Passed>& log_;
};

class DeadlineTimersTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Passed& p : log_) out.push_back(p.name);
    return out;
  }
  // Runs the loop until `count` deadlines have passed in all.
  void run_until_passed(std::size_t count) {
    while (log_.size() < count) io_.run_one();
  }
  // No deadline is handed out before it has passed.
  void expect_none_early() const {
    for (const Passed& p : log_) EXPECT_GE(p.at, p.deadline) << p.name;
  }

  boost::asio::io_context io_{1};
  DeadlineTimers timers_{io_.get_executor()};
  std::vector<Passed> log_;
};

// Deadlines of several lengths, armed in an order that is not their deadline order, pass
// in deadline order; each lane is made as its length is first used.
TEST_F(DeadlineTimersTest, InterleavedLengthsPassInTimeOrder) {
  Probe a("a 90ms", log_), b("b 30ms", log_), c("c 60ms", log_), d("d 30ms", log_),
      e("e 90ms", log_);
  const auto start = Clock::now();
  timers_.arm(a, 90ms, start);
  EXPECT_EQ(timers_.scheduled(), a.deadline());
  timers_.arm(b, 30ms, start);
  EXPECT_EQ(timers_.scheduled(), b.deadline());  // earlier than the one set: set again
  timers_.arm(c, 60ms, start);
  timers_.arm(d, 30ms, start + 1ms);
  timers_.arm(e, 90ms, start + 1ms);
  EXPECT_EQ(timers_.scheduled(), b.deadline());  // later ones leave the timer alone
  io_.run();
  EXPECT_EQ(names(), (std::vector<std::string>{"b 30ms", "d 30ms", "c 60ms", "a 90ms", "e 90ms"}));
  expect_none_early();
  EXPECT_FALSE(timers_.scheduled());  // nothing left: the timer is idle
}

// A deadline at a time point, or counted from an earlier start, that comes before what is
// already armed moves the timer forward, and passes first.
TEST_F(DeadlineTimersTest, EarlierDeadlineArmedLaterPassesFirst) {
  Probe late("late", log_), point("point", log_), from_past("from past", log_);
  const auto now = Clock::now();
  timers_.arm(late, 2s, now);
  timers_.arm_at(point, now + 40ms);
  EXPECT_EQ(timers_.scheduled(), point.deadline());
  // Same lane as `late`, but counted from long before: it goes ahead of it in the lane.
  timers_.arm(from_past, 2s, now - 1980ms);
  EXPECT_EQ(timers_.scheduled(), from_past.deadline());
  run_until_passed(2);
  EXPECT_EQ(names(), (std::vector<std::string>{"from past", "point"}));
  EXPECT_TRUE(late.deadline_armed());
  EXPECT_EQ(timers_.scheduled(), late.deadline());
  expect_none_early();
}

// Time points armed out of order, among lane deadlines, pass in order.
TEST_F(DeadlineTimersTest, TimePointsPassInOrderAmongLanes) {
  Probe p30("p30", log_), p10("p10", log_), p50("p50", log_), lane20("lane20", log_),
      lane40("lane40", log_);
  const auto now = Clock::now();
  timers_.arm_at(p30, now + 30ms);
  timers_.arm(lane40, 40ms, now);
  timers_.arm_at(p10, now + 10ms);
  timers_.arm_at(p50, now + 50ms);
  timers_.arm(lane20, 20ms, now);
  io_.run();
  EXPECT_EQ(names(), (std::vector<std::string>{"p10", "lane20", "p30", "lane40", "p50"}));
  expect_none_early();
}

// A disarmed entry never passes; a re-armed one passes once, at its new deadline, whether
// it moves within its lane, to another lane or to a time point.
TEST_F(DeadlineTimersTest, DisarmAndRearm) {
  Probe gone("gone", log_), moved("moved", log_), to_point("to point", log_),
      twice("twice", log_);
  const auto now = Clock::now();
  timers_.arm(gone, 10ms, now);
  timers_.arm(moved, 10ms, now);
  timers_.arm(to_point, 10ms, now);
  timers_.arm(twice, 10ms, now);
  gone.disarm();
  EXPECT_FALSE(gone.deadline_armed());
  timers_.arm(moved, 50ms, now);
  timers_.arm_at(to_point, now + 30ms);
  timers_.arm(twice, 10ms, now + 5ms);
  io_.run();
  EXPECT_EQ(names(), (std::vector<std::string>{"twice", "to point", "moved"}));
  expect_none_early();
  // And it can be armed again after it has passed, from inside its own hand-out too.
  log_.clear();
  int passes = 0;
  twice.on_passed = [&] {
    if (++passes < 3) timers_.arm(twice, 5ms);
  };
  timers_.arm(twice, 5ms);
  io_.restart();
  io_.run();
  EXPECT_EQ(passes, 3);
}

// An entry destroyed while armed leaves its lane or the tree: nothing hands it out later
// (the sanitizer build would see a use after free), and the others pass as armed.
TEST_F(DeadlineTimersTest, EntryDestroyedWhileArmedIsUnlinked) {
  Probe kept("kept", log_);
  const auto now = Clock::now();
  {
    Probe in_lane("in lane", log_), in_tree("in tree", log_);
    timers_.arm(in_lane, 10ms, now);
    timers_.arm_at(in_tree, now + 10ms);
  }
  timers_.arm(kept, 20ms, now);
  io_.run();
  EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

// An owner that arms another deadline as one passes gets it on time, ahead of a later
// deadline that was armed before.
TEST_F(DeadlineTimersTest, DeadlineArmedWhilePassingIsKept) {
  Probe first("first", log_), follow("follow", log_), last("last", log_);
  const auto now = Clock::now();
  timers_.arm(last, 2s, now);
  timers_.arm(first, 10ms, now);
  first.on_passed = [&] { timers_.arm(follow, 20ms); };
  run_until_passed(2);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "follow"}));
  EXPECT_TRUE(last.deadline_armed());
  expect_none_early();
}

// Entries may outlive the timers (a connection ending after its worker's loop): they are
// unlinked as the timers go.
TEST(DeadlineTimersLifetimeTest, EntriesOutliveTheTimers) {
  boost::asio::io_context io{1};
  std::vector<Passed> log;
  Probe in_lane("in lane", log), in_tree("in tree", log);
  {
    DeadlineTimers timers(io.get_executor());
    timers.arm(in_lane, 1s);
    timers.arm_at(in_tree, Clock::now() + 1s);
  }
  EXPECT_FALSE(in_lane.deadline_armed());
  EXPECT_FALSE(in_tree.deadline_armed());
}

}  // namespace
}  // namespace stavora::http
