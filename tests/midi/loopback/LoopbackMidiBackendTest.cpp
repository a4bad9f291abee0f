/*
 * Checks the in-memory MIDI backend, where a test plays the peer. Bytes given to inject under a
 * destination's name reach that destination's receive block, and bytes emitted from a source reach
 * the listener registered under the source's name. Delivery is done when the call returns, so most
 * cases read the results at once. The last case uses threads to pin down how disposal and delivery
 * overlap.
 */
#include "midi/loopback/LoopbackMidiBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "WaitUntil.h"

namespace cuewright {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Builds one client with a destination named "in" and a source named "out". The client comes first
// because both endpoints are created under its handle. ASSERT stops a test whose setup failed
// before it uses a zero handle.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend.createClient("client", client), kMidiOk);
    ASSERT_EQ(backend.createDestination(
                  client, "in",
                  [this](const MidiPacketList& packets) {
                    for (auto& p : packets.packetBytes()) received.push_back(std::move(p));
                  },
                  destination),
              kMidiOk);
    ASSERT_EQ(backend.createSource(client, "out", source), kMidiOk);
  }

  LoopbackMidiBackend backend;
  MidiHandle client = 0;
  MidiHandle destination = 0;
  MidiHandle source = 0;
  std::vector<Bytes> received;
};

TEST_F(LoopbackTest, PeersReachEndpointsByName) {
  std::vector<Bytes> heard;
  backend.listen("out",
                 [&](std::span<const std::uint8_t> p) { heard.emplace_back(p.begin(), p.end()); });
  // One list with two packets reaches the listener as two calls in list order, not as joined
  // bytes.
  EXPECT_EQ(backend.emit(source, MidiPacketList::of({{0xF8}, {0xF1, 0x20}})), kMidiOk);
  EXPECT_THAT(heard, ElementsAre(Bytes{0xF8}, Bytes{0xF1, 0x20}));

  EXPECT_EQ(backend.inject("in", MidiPacketList::of({{0x90, 0x40, 0x7F}})), kMidiOk);
  EXPECT_THAT(received, ElementsAre(Bytes{0x90, 0x40, 0x7F}));

  // A listener that is taken away hears nothing more.
  backend.listen("out", nullptr);
  EXPECT_EQ(backend.emit(source, MidiPacketList::of({{0xFA}})), kMidiOk);
  EXPECT_EQ(heard.size(), 2u);
}

// A refused creation must leave the caller's handle as it was, here 0. A handle also has a kind:
// the destination's is valid, yet emitting from it is refused because only a source can send.
TEST_F(LoopbackTest, RefusesWhatTheMidiSystemWould) {
  MidiHandle other = 0;
  EXPECT_EQ(backend.createClient("client", other), LoopbackMidiBackend::kNameInUse);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(backend.createSource(client + 100, "out2", other), LoopbackMidiBackend::kInvalidHandle);
  EXPECT_EQ(backend.emit(destination, MidiPacketList::of({{0xF8}})),
            LoopbackMidiBackend::kInvalidHandle);
  EXPECT_EQ(backend.inject("nowhere", MidiPacketList::of({{0xF8}})),
            LoopbackMidiBackend::kNoSuchEndpoint);
  EXPECT_FALSE(backend.describeStatus(LoopbackMidiBackend::kNameInUse).empty());
}

TEST_F(LoopbackTest, AClientTakesItsEndpointsWithIt) {
  EXPECT_EQ(backend.disposeClient(client), kMidiOk);
  EXPECT_FALSE(backend.hasEndpoint("in"));
  EXPECT_FALSE(backend.hasEndpoint("out"));
  // The source handle went stale with its client, so disposing it afterwards is an error and not a
  // second disposal.
  EXPECT_EQ(backend.disposeEndpoint(source), LoopbackMidiBackend::kInvalidHandle);
  EXPECT_EQ(backend.inject("in", MidiPacketList::of({{0xF8}})),
            LoopbackMidiBackend::kNoSuchEndpoint);
  // The name is free again.
  EXPECT_EQ(backend.createClient("client", client), kMidiOk);
}

// Disposal waits for a delivery under way, so the owner may free what its
// receive block uses as soon as disposal returns.
TEST(Loopback, DisposingADestinationWaitsForItsDelivery) {
  LoopbackMidiBackend backend;
  MidiHandle client = 0;
  MidiHandle destination = 0;
  ASSERT_EQ(backend.createClient("client", client), kMidiOk);
  std::promise<void> delivering;
  std::promise<void> release;
  // The receive block holds the delivery open on this future until the main thread releases it.
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_EQ(backend.createDestination(
                client, "in",
                [&](const MidiPacketList&) {
                  delivering.set_value();
                  released.wait();
                  finished = true;
                },
                destination),
            kMidiOk);
  std::thread peer([&] { backend.inject("in", MidiPacketList::of({{0xF8}})); });
  delivering.get_future().wait();

  std::atomic<bool> disposedWhileDelivering{false};
  std::thread owner([&] {
    backend.disposeEndpoint(destination);
    // Read straight after disposal returns. Had disposal not waited, the block could still be held
    // and finished would be false, which sets the flag.
    disposedWhileDelivering = !finished;
  });
  // Lets the delivery go only once the disposal has taken the endpoint away.
  ASSERT_TRUE(testing::waitUntil([&] { return !backend.hasEndpoint("in"); }));
  release.set_value();
  // Joining both threads first means the flag has its final value when it is checked.
  owner.join();
  peer.join();
  EXPECT_FALSE(disposedWhileDelivering);
}

}  // namespace
}  // namespace cuewright
