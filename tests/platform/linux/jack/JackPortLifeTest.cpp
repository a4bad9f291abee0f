#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "JackTestSupport.h"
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
