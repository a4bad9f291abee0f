/*
 * Exercises a queue that runs its work items off the calling thread: order and exclusion, the
 * blocking call, values tied to one queue, and what becomes of queued work when the queue goes
 * away. The work items hand results back through locals captured by reference. Each test therefore
 * passes a blocking call, a future or the queue's destructor before it reads them.
 */
#include "support/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "WaitUntil.h"

namespace cuewright {
namespace {

TEST(SerialQueue, RunsWorkOneAtATimeInSubmissionOrder) {
  SerialQueue queue("test.order");
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      // fetch_add returns the count before the add, so a nonzero result means another item is
      // still short of its fetch_sub.
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  // Queued behind the 100 items, so once it returns they have run and `seen` can be read without a
  // lock.
  queue.sync([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncRunsOnTheQueueThreadAndWaits) {
  SerialQueue queue("test.sync");
  std::thread::id ranOn;
  bool finished = false;
  std::promise<void> started;
  std::promise<void> release;
  // Lets the work item go only once it runs, so a sync that did not wait
  // would return before it finished.
  std::thread releaser([&] {
    started.get_future().wait();
    release.set_value();
  });
  queue.sync([&] {
    ranOn = std::this_thread::get_id();
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  releaser.join();
  EXPECT_TRUE(finished);
  // A default id stands for no thread, so this checks that `ranOn` was written at all.
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SerialQueue, SyncFromItsOwnWorkItemRunsInPlace) {
  SerialQueue queue("test.nested");
  std::promise<bool> done;
  queue.async([&] {
    bool inner = false;
    // The outer item occupies the queue, so a sync that queued its work and waited would never
    // return.
    queue.sync([&] { inner = queue.isCurrent(); });
    done.set_value(inner);
  });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(testing::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(SerialQueue, SpecificValuesBelongToTheRunningQueue) {
  QueueSpecificKey key;
  QueueSpecificKey otherKey;
  SerialQueue tagged("test.tagged");
  SerialQueue plain("test.plain");
  tagged.setSpecific(key, 1);

  std::optional<std::uint8_t> onTagged, otherOnTagged, onPlain;
  tagged.sync([&] {
    onTagged = SerialQueue::currentSpecific(key);
    otherOnTagged = SerialQueue::currentSpecific(otherKey);
  });
  plain.sync([&] { onPlain = SerialQueue::currentSpecific(key); });
  EXPECT_EQ(onTagged, std::uint8_t{1});
  EXPECT_EQ(otherOnTagged, std::nullopt);
  EXPECT_EQ(onPlain, std::nullopt);
  // This thread is running no work item, so it finds no value although `tagged` still exists.
  EXPECT_EQ(SerialQueue::currentSpecific(key), std::nullopt);
}

TEST(SerialQueue, DestructionRunsWhatIsStillQueued) {
  // Declared outside the block so that it outlives the queue, whose destructor is the only wait
  // here.
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain");
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
  }
  EXPECT_EQ(ran, 10);
}

TEST(SerialQueue, AWorkItemMayDestroyItsOwnQueue) {
  auto queue = std::make_shared<SerialQueue>("test.self");
  // The item that lets go waits until the second is queued, so this thread
  // is done with `queue` before the worker resets it.
  std::promise<void> bothQueued;
  std::promise<void> after;
  // `queue` is the only owner, so the reset runs the destructor on the worker's own thread, where
  // a plain join would be a thread joining itself.
  queue->async([&queue, queued = bothQueued.get_future().share()] {
    queued.wait();
    queue.reset();
  });
  // Still queued work runs on after the owner let go.
  queue->async([&after] { after.set_value(); });
  bothQueued.set_value();
  EXPECT_EQ(after.get_future().wait_for(testing::kWaitBound), std::future_status::ready);
}

}  // namespace
}  // namespace cuewright
