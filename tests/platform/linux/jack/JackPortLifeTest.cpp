#include <gtest/gtest.h>
#include <jack/jack.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JackTestSupport.h"
#include "ManualScheduler.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright {
namespace {

using testing::Bytes;
using testing::JackPeer;

const Bytes kStop = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};
const Bytes kPlay = {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7};

class JackPortLifeTest : public ::testing::Test, protected testing::BackendAndPeer {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    ASSERT_NO_FATAL_FAILURE(open("Cuewright Port Life"));
  }

  // Emits again each second until the peer has seen `count` events: a late
  // cycle may lose one.
  bool emitUntilSeen(MidiHandle source, const Bytes& event, std::size_t count) {
    auto next = std::chrono::steady_clock::now();
    return testing::waitUntil([&] { return peer->received().size() >= count; }, testing::kWaitBound,
                              [&] {
                                if (std::chrono::steady_clock::now() < next) return;
                                EXPECT_EQ(backend->emit(source, MidiPacketList::of({event})),
                                          kMidiOk);
                                next += std::chrono::seconds(1);
                              });
  }
};

TEST_F(JackPortLifeTest, ADisposedSourceSendsNothingMoreWhenConnectedAgain) {
  MidiHandle source = 0;
  ASSERT_EQ(backend->createSource(client, "out", source), kMidiOk);
  ASSERT_TRUE(connect("out", false));
  ASSERT_TRUE(emitUntilSeen(source, kStop, 1));
  ASSERT_EQ(backend->disposeEndpoint(source), kMidiOk);

  // The port stays registered; whoever connects to it again hears silence,
  // not the last cycle's events once a cycle.
  const std::size_t before = peer->received().size();
  ASSERT_TRUE(connect("out", false));
  ASSERT_TRUE(peer->waitForCycles(20));
  EXPECT_EQ(peer->received().size(), before);
}

TEST_F(JackPortLifeTest, PortsTakenAndGivenUpWhileEventsArriveKeepWorking) {
  std::atomic<std::size_t> received{0};
  const auto count = [&](const MidiPacketList& packets) { received += packets.size(); };
  MidiHandle destination = 0;
  ASSERT_EQ(backend->createDestination(client, "in", count, destination), kMidiOk);
  ASSERT_TRUE(connect("in", true));
  // The receive thread goes over the port slots after every cycle that
  // brought an event, while ports take slots of their own (the first round)
  // and take over the slots they left (the later ones).
  const auto sendEveryCycle = [&] {
    for (int i = 0; i < 8; ++i) peer->send(kPlay);
  };
  ASSERT_TRUE(
      testing::waitUntil([&] { return received.load() > 0; }, testing::kWaitBound, sendEveryCycle));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    MidiHandle source = 0, other = 0;
    ASSERT_EQ(backend->createSource(client, "out", source), kMidiOk);
    ASSERT_EQ(backend->createDestination(client, "second in", count, other), kMidiOk);
    sendEveryCycle();
    const std::size_t seen = received.load();
    ASSERT_TRUE(testing::waitUntil([&] { return received.load() > seen; }, testing::kWaitBound,
                                   sendEveryCycle));
    EXPECT_EQ(backend->disposeEndpoint(source), kMidiOk);
    EXPECT_EQ(backend->disposeEndpoint(other), kMidiOk);
  }
}

TEST_F(JackPortLifeTest, EachReceivedEventCarriesTheUptimeOfItsFrame) {
  struct Arrival {
    std::uint64_t stampNs;
    Bytes bytes;
  };
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  MidiHandle destination = 0;
  ASSERT_EQ(
      backend->createDestination(
          client, "in",
          [&](const MidiPacketList& packets) {
            std::lock_guard lock(mutex);
            packets.forEach([&](const MidiPacket& packet) {
              arrivals.push_back({packet.timeStamp, Bytes(packet.data.begin(), packet.data.end())});
            });
          },
          destination),
      kMidiOk);
  ASSERT_TRUE(connect("in", true));
  const std::uint64_t periodNs =
      1'000'000'000ull * jack_get_buffer_size(peer->jack()) / jack_get_sample_rate(peer->jack());

  // A late cycle may lose or repeat the batch, and its stamps say nothing of
  // the clocks then: such a round goes again.
  const std::vector<Bytes> batch = {kStop, kPlay, {0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      std::lock_guard lock(mutex);
      arrivals.clear();
    }
    const std::uint64_t xrunsBefore = peer->xruns();
    ASSERT_TRUE(peer->sendInOneCycle(batch));
    const bool arrived = testing::waitUntil([&] {
      std::lock_guard lock(mutex);
      return arrivals.size() >= batch.size();
    });
    if (peer->xruns() != xrunsBefore) continue;
    ASSERT_TRUE(arrived);
    const std::uint64_t sentNs = peer->lastBatchUptimeNs();
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrivals.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(arrivals[i].bytes, batch[i]);
      // The peer's cycle began at most a period before it wrote the batch,
      // and the batch spans a few frames of that cycle: on the uptime clock,
      // not JACK's frames or another clock.
      EXPECT_GT(arrivals[i].stampNs + 2 * periodNs, sentNs);
      EXPECT_LT(arrivals[i].stampNs, sentNs + 2 * periodNs);
      // Events a few frames apart in one cycle keep stamps of their own.
      if (i > 0) {
        EXPECT_GT(arrivals[i].stampNs, arrivals[i - 1].stampNs);
      }
    }
    return;
  }
  FAIL() << "the server ran a cycle late during each of five rounds";
}

}  // namespace
}  // namespace cuewright

namespace cuewright {
namespace {

// Input delivered on a main loop: the process callback signals a descriptor
// the loop watches, and the receive block runs on the loop's thread, here the
// test's own, with no thread of the back end in between.
class JackMainLoopDeliveryTest : public ::testing::Test, protected testing::BackendAndPeer {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    backend = std::make_shared<JackMidiBackend>(JackMidiBackend::Options{.deliverOn = &main});
    ASSERT_NO_FATAL_FAILURE(open("Cuewright Main Loop"));
  }
  void TearDown() override {
    if (client != 0) {
      EXPECT_EQ(backend->disposeClient(client), kMidiOk);
    }
  }

  // One turn of the loop: waits briefly for a watched descriptor, then runs
  // what it brought.
  void turn() {
    std::vector<pollfd> fds;
    for (const int fd : main.watchedDescriptors()) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 20) > 0) {
      for (const pollfd& ready : fds) {
        if ((ready.revents & POLLIN) != 0) main.readable(ready.fd);
      }
    }
    main.runPending();
  }

  testing::FakeClock virtualTime;
  testing::ManualScheduler main{virtualTime};
};

TEST_F(JackMainLoopDeliveryTest, TheReceiveBlockRunsOnTheLoopsThread) {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<Bytes> arrivals;
  MidiHandle destination = 0;
  ASSERT_EQ(backend->createDestination(
                client, "in",
                [&](const MidiPacketList& packets) {
                  std::lock_guard lock(mutex);
                  threads.push_back(std::this_thread::get_id());
                  for (auto& bytes : packets.packetBytes()) arrivals.push_back(bytes);
                },
                destination),
            kMidiOk);
  ASSERT_EQ(main.watchedDescriptors().size(), 1u);
  ASSERT_TRUE(connect("in", true));
  // Again each second while a late cycle loses the event.
  auto next = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return arrivals.size() >= 2;
      },
      testing::kWaitBound,
      [&] {
        if (std::chrono::steady_clock::now() >= next) {
          ASSERT_TRUE(peer->sendInOneCycle({kStop, kPlay}));
          next += std::chrono::seconds(1);
        }
        turn();
      }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(arrivals[0], kStop);
  EXPECT_EQ(arrivals[1], kPlay);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace cuewright
