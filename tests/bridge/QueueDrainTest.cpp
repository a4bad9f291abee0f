// Draining the command queue: a backlog is listed about once, so nothing in
// it ages out while the bridge works through it, and it is taken in slices
// with the main thread's other work in between.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "BridgeFixture.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each listing costs wall-clock time in proportion to what it lists, as on a
// real file system (a millisecond a file makes a backlog of 1000 cost 1 s).
void chargeListings(FakeClock& clock, std::size_t files) {
  clock.setWallMs(clock.wallMs() + static_cast<std::int64_t>(files));
}

class DrainTest : public BridgeTest {
 protected:
  void SetUp() override {
    start();
    takeEvents();
  }

  std::vector<std::string> backlog(int n) {
    std::vector<std::string> requests;
    for (int i = 0; i < n; ++i) {
      requests.push_back("status-" + std::to_string(i));
      queue.add(statusRequest(requests.back()));
    }
    return requests;
  }

  // The requests answered since the last take, in answer order.
  std::vector<std::string> answered() {
    std::vector<std::string> requests;
    for (const auto& event : takeEvents()) {
      if (event.requestId) requests.push_back(*event.requestId);
    }
    return requests;
  }
};

TEST_F(DrainTest, ABacklogIsListedAboutOnceAndNoneOfItAgesOut) {
  struct Case {
    const char* name;
    bool byHeartbeat;
    int listings;  // the heartbeat purges once before it drains
  };
  for (const Case c : {Case{"wake-up", false, 0}, Case{"heartbeat", true, 1}}) {
    SCOPED_TRACE(c.name);
    const auto requests = backlog(1000);
    queue.onListing = [&](std::size_t files) { chargeListings(clock, files); };
    const int listings = queue.listings;
    if (c.byHeartbeat) {
      scheduler->advance(2000ms);
    } else {
      wakeUp.post();
      scheduler->runPending();
    }
    EXPECT_EQ(queue.listings - listings, c.listings);
    EXPECT_EQ(queue.purged, 0);
    EXPECT_THAT(queue.entries, IsEmpty());
    EXPECT_THAT(answered(), ElementsAreArray(requests));
    queue.onListing = nullptr;
  }
}

TEST_F(DrainTest, WorkArrivingDuringALongDrainRunsBeforeTheRestOfIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds costPerCommand;
    int mostTakenFirst;  // before the work that arrived with the first command
  };
  for (const Case c : {Case{"cheap commands", 0ns, 100}, Case{"1 ms commands", 1ms, 5}}) {
    SCOPED_TRACE(c.name);
    const auto requests = backlog(1000);
    std::optional<int> takenFirst;
    const int before = queue.taken;
    queue.onTake = [&] {
      clock.advance(c.costPerCommand);
      if (queue.taken == before + 1) {
        // What a MIDI input or the window would post meanwhile.
        scheduler->post([&] { takenFirst = queue.taken - before; });
      }
    };
    wakeUp.post();
    scheduler->runPending();
    ASSERT_TRUE(takenFirst);
    EXPECT_GE(*takenFirst, 1);
    EXPECT_LE(*takenFirst, c.mostTakenFirst);
    // The rest followed without another wake-up, in queue order.
    EXPECT_THAT(answered(), ElementsAreArray(requests));
    EXPECT_EQ(state().webCommandsReceived, queue.taken);
    queue.onTake = nullptr;
  }
}

TEST_F(DrainTest, ADrainAndAWakeUpDuringItTakeEachCommandOnce) {
  const auto requests = backlog(500);
  queue.onTake = [&] {
    if (queue.taken % 50 == 0) wakeUp.post();  // the queue's own re-posts, say
  };
  wakeUp.post();
  scheduler->runPending();
  EXPECT_THAT(answered(), ElementsAreArray(requests));
  EXPECT_EQ(state().webCommandsReceived, 500);
  EXPECT_EQ(scheduler->pendingCount(), 0u);
}

// The real file queue: a backlog written by the host's own code, every file
// taken and gone, though each listing the controller asks for costs time in
// proportion to the folder.
TEST_F(BridgeTest, ABacklogOfQueueFilesIsTakenWhole) {
  FileQueue queued(clock);
  const std::filesystem::path folder = queued.folder();
  class SlowListing final : public CommandSource {
   public:
    SlowListing(CommandSource& files, FakeClock& clock, std::filesystem::path folder)
        : files_(files), clock_(clock), folder_(std::move(folder)) {}
    void purgeStaleCommands(double age) override {
      std::error_code missing;
      const auto listed = std::distance(std::filesystem::directory_iterator(folder_, missing),
                                        std::filesystem::directory_iterator());
      chargeListings(clock_, static_cast<std::size_t>(listed));
      files_.purgeStaleCommands(age);
    }
    bool hasPendingCommands() override { return files_.hasPendingCommands(); }
    std::optional<BridgeCommand> dequeueNextCommand() override {
      return files_.dequeueNextCommand();
    }

   private:
    CommandSource& files_;
    FakeClock& clock_;
    std::filesystem::path folder_;
  } slow(queued.files, clock, folder);

  model = BridgeModel::create(services(&slow));
  scheduler->runPending();
  takeEvents();

  const CommandQueueContext& writer = queued.writer;
  std::vector<std::string> requests;
  for (int i = 0; i < 1000; ++i) {
    requests.push_back("file-" + std::to_string(i));
    ASSERT_TRUE(enqueueCommand(toJson(statusRequest(requests.back())), writer));
  }
  // One backlog drained by a wake-up, the next by the heartbeat.
  wakeUp.post();
  scheduler->runPending();
  std::vector<std::string> taken;
  for (const auto& event : takeEvents()) {
    if (event.requestId) taken.push_back(*event.requestId);
  }
  for (int i = 0; i < 1000; ++i) {
    requests.push_back("later-" + std::to_string(i));
    ASSERT_TRUE(enqueueCommand(toJson(statusRequest(requests.back())), writer));
  }
  scheduler->advance(2000ms);
  for (const auto& event : takeEvents()) {
    if (event.requestId) taken.push_back(*event.requestId);
  }
  EXPECT_THAT(taken, ElementsAreArray(requests));
  EXPECT_EQ(state().webCommandsReceived, 2000);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  model.reset();
}

}  // namespace
}  // namespace cuewright::testing
