// The scheduler on a real Qt event loop: posting order from any thread,
// delayed and cancelled work, descriptor watches.

#include "platform/linux/app/QtMainThreadScheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <thread>

#include "WaitUntil.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;

// The scheduler is a member, so each test gets its own, built after SetUpTestSuite has made the
// application.
class QtSchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they are static to outlive this
    // function.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  // Runs the loop until done() holds.
  bool runUntil(const std::function<bool()>& done) {
    // The loop turns on the test's own thread, so callbacks and the done() check share plain
    // variables without a lock.
    return waitUntil(done, kWaitBound, [] { QCoreApplication::processEvents(); });
  }

  QtMainThreadScheduler scheduler;
};

TEST_F(QtSchedulerTest, PostedWorkRunsOnTheMainThreadInPostingOrder) {
  std::vector<int> ran;
  const auto main = std::this_thread::get_id();
  bool allOnMain = true;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      scheduler.post([&, i] {
        allOnMain = allOnMain && std::this_thread::get_id() == main;
        ran.push_back(i);
      });
    }
  });
  // All 100 posts are made before the loop first turns, so the size check alone tells when they
  // have run.
  other.join();
  ASSERT_TRUE(runUntil([&] { return ran.size() == 100; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST_F(QtSchedulerTest, DelayedWorkRunsAfterItsDelayUnlessCancelled) {
  std::vector<std::string> ran;
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = scheduler.postAfter(20ms, [&] { ran.push_back("cancelled"); });
  scheduler.postAfter(40ms, [&] { ran.push_back("late"); });
  scheduler.postAfter(10ms, [&] { ran.push_back("early"); });
  cancelled.cancel();
  std::thread([&] { scheduler.postAfter(1ms, [&] { ran.push_back("from a thread"); }); }).join();
  ASSERT_TRUE(runUntil([&] { return ran.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_THAT(ran, ::testing::UnorderedElementsAre("early", "late", "from a thread"));
  // Just the last place is fixed: the 1 ms and 10 ms timers start at different moments and may
  // fire in either order.
  EXPECT_EQ(ran.back(), "late");
  EXPECT_TRUE(cancelled.isCancelled());
}

TEST_F(QtSchedulerTest, WatchesCallWhileReadableAndStopWhenDestroyed) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int calls = 0;
  auto watch = scheduler.watchReadable(pipeFds[0], [&] {
    char byte;
    // One byte per call: with "ab" in the pipe, the second call shows that the watch fires again
    // while data remain.
    ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
    ++calls;
  });
  ASSERT_EQ(::write(pipeFds[1], "ab", 2), 2);
  ASSERT_TRUE(runUntil([&] { return calls == 2; }));

  watch.reset();
  // With the watch gone nobody reads this byte; one that survived would raise calls to 3 within
  // the 20 turns.
  ASSERT_EQ(::write(pipeFds[1], "c", 1), 1);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(calls, 2);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(QtSchedulerTest, AWatchMayEndItselfFromItsCallback) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::unique_ptr<ReadableWatch> watch;
  int calls = 0;
  watch = scheduler.watchReadable(pipeFds[0], [&] {
    ++calls;
    // This destroys the watch while its own callback is running. The byte is left unread, so a
    // watch still active would count again.
    watch.reset();
  });
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  ASSERT_TRUE(runUntil([&] { return calls == 1; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace cuewright::testing
