// The heartbeat on virtual time: when it ticks, and that nothing ticks
// after it is stopped, restarted or gone.

#include <gtest/gtest.h>

#include <memory>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "bridge/Heartbeat.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;

// Drives a heartbeat of two seconds with a scheduler on a fake clock, so that time passes only
// when a test advances it. Each test starts the heartbeat with a callback that counts, moves the
// time and compares the count, with stops, restarts and destruction in between.
class HeartbeatTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
  std::unique_ptr<Heartbeat> heartbeat = std::make_unique<Heartbeat>(scheduler, 2s);
  int ticks = 0;
};

TEST_F(HeartbeatTest, TicksOncePerIntervalFromTheStart) {
  scheduler->advance(5s);
  EXPECT_EQ(ticks, 0) << "not before start";
  heartbeat->start([&] { ++ticks; });
  scheduler->advance(1999ms);
  EXPECT_EQ(ticks, 0);
  scheduler->advance(1ms);
  EXPECT_EQ(ticks, 1);
  // Six seconds hold three more intervals, so the count goes from 1 to 4.
  scheduler->advance(6s);
  EXPECT_EQ(ticks, 4);
}

TEST_F(HeartbeatTest, NothingTicksOnceStoppedOrGone) {
  heartbeat->start([&] { ++ticks; });
  scheduler->advance(2s);
  heartbeat->stop();
  scheduler->advance(10s);
  EXPECT_EQ(ticks, 1);

  heartbeat->start([&] { ++ticks; });
  scheduler->advance(2s);
  // Destroyed while running, without a stop first; the count must stay at 2.
  heartbeat.reset();
  scheduler->advance(10s);
  EXPECT_EQ(ticks, 2);
}

TEST_F(HeartbeatTest, ATickThatStopsTheHeartbeatIsTheLast) {
  heartbeat->start([&] {
    // Stops the heartbeat from inside its own callback, so stop has to work while a tick is
    // running.
    if (++ticks == 2) heartbeat->stop();
  });
  scheduler->advance(20s);
  EXPECT_EQ(ticks, 2);
}

TEST_F(HeartbeatTest, StartingAgainReplacesTheEarlierTicks) {
  int earlier = 0;
  heartbeat->start([&] { ++earlier; });
  scheduler->advance(1s);
  heartbeat->start([&] { ++ticks; });
  scheduler->advance(1s);
  EXPECT_EQ(earlier, 0);
  EXPECT_EQ(ticks, 0) << "the interval begins anew";
  scheduler->advance(1s);
  EXPECT_EQ(ticks, 1);
  scheduler->advance(10s);
  EXPECT_EQ(earlier, 0);
  // One tick so far and five more in ten seconds.
  EXPECT_EQ(ticks, 6);
}

}  // namespace
}  // namespace cuewright::testing
