/*
 * Checks the time code generator's idle state, its serial queue and its stop call. Whatever the
 * generator sends comes out through the callback given to create, which these tests record or use
 * to drop the generator. The stop calls are made on the generator's own queue, either waiting with
 * sync or queued with async.
 */
#include "midi/ports/MTCGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "WaitUntil.h"

namespace cuewright {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

class GeneratorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MTCGenerator> generator =
      MTCGenerator::create([this](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        sent.emplace_back(bytes.begin(), bytes.end());
      });

  // Because sync returns after the work item has run, tests can read what was sent straight away,
  // without waiting or polling.
  void stopOnQueue(std::optional<CWTimecode> finalPosition = std::nullopt) {
    generator->queue().sync([&] { generator->stop(finalPosition); });
  }

  std::mutex mutex;
  std::vector<Bytes> sent;
};

TEST_F(GeneratorTest, StartsStoppedAtTwentyFourFramesOnItsOwnQueue) {
  EXPECT_FALSE(generator->hasTimer());
  EXPECT_EQ(generator->timebase(), CWTimebase::fps24);
  EXPECT_EQ(generator->encodedFrame(), 0);
  EXPECT_EQ(generator->piece(), 0);
  EXPECT_EQ(generator->queue().label(), "com.cuewright.cuewright.mtc-generator");
  EXPECT_EQ(generator->queue().priority(), QueuePriority::userInteractive);

  // The key reads as unset on the test's thread and as 1 inside a work item, so code can tell
  // whether it already runs on this queue.
  EXPECT_EQ(SerialQueue::currentSpecific(generator->queueKey()), std::nullopt);
  std::optional<std::uint8_t> onQueue;
  generator->queue().sync([&] { onQueue = SerialQueue::currentSpecific(generator->queueKey()); });
  EXPECT_EQ(onQueue, std::uint8_t{1});
}

TEST_F(GeneratorTest, StoppingAFreshGeneratorSendsNothing) {
  stopOnQueue();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(generator->hasTimer());
}

TEST_F(GeneratorTest, AFinalPositionIsSentAsAFullFrameAtTwentyFour) {
  stopOnQueue(CWTimecode{10, 0, 0, 0});
  // A fresh generator is at 24 fps, rate code 0, so byte 5 is just hour 10, 0x0A. The device byte
  // is 0x7F.
  EXPECT_THAT(sent, ElementsAre(Bytes{0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0xF7}));
}

TEST_F(GeneratorTest, StoppingTwiceIsHarmless) {
  stopOnQueue();
  stopOnQueue();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(generator->hasTimer());
}

// The queue is serial, so a stop that waited for the queue from inside one of its items would wait
// for itself. The bounded wait turns such a deadlock into a failure.
TEST_F(GeneratorTest, StoppingFromAWorkItemOnItsQueueDoesNotBlock) {
  std::promise<void> done;
  generator->queue().async([&] {
    generator->stop();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(testing::kWaitBound), std::future_status::ready);
}

TEST(GeneratorLifetime, TheLastOwnerMayLetGoFromTheSendCallback) {
  std::shared_ptr<MTCGenerator> generator;
  // The callback lets go only once this thread is done queueing the stop, as
  // queueing touches the generator's queue.
  std::promise<void> stopQueued;
  std::promise<void> sent;
  generator = MTCGenerator::create(
      [&, queued = stopQueued.get_future().share()](std::span<const std::uint8_t>) {
        queued.wait();
        generator.reset();
        sent.set_value();
      });
  MTCGenerator* raw = generator.get();
  // A raw pointer is captured because a shared one would keep the generator alive, and the reset
  // in the callback would no longer drop the last owner.
  raw->queue().async([raw] { raw->stop(CWTimecode{1, 0, 0, 0}); });
  stopQueued.set_value();
  EXPECT_EQ(sent.get_future().wait_for(testing::kWaitBound), std::future_status::ready);
}

}  // namespace
}  // namespace cuewright
