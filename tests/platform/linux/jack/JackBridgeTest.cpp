#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "ManualScheduler.h"
#include "midi/ports/MidiPorts.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::JackPeer;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kClient = kMidiClientName;
const std::string kBridgeIn = kClient + ":" + kMidiDestinationName;
const std::string kBridgeOut = kClient + ":" + kMidiSourceName;

const Bytes kFullFrame10h24 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0xF7};

Bytes sysex(std::size_t size, std::uint8_t fill) {
  Bytes bytes(size, fill & 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

class JackBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    auto created =
        testing::openDespiteASlowServer([&] { return MidiPorts::create(backend, main); });
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    bridge = std::move(created).value();
    bridge->onMTC = [this](const ReceivedMTC& item) {
      order.push_back("mtc");
      mtc.push_back(item);
    };
    bridge->onMMC = [this](const ReceivedMMC& item) {
      order.push_back("mmc");
      mmc.push_back(item);
    };
    peer = JackPeer::open("cuewright-test-peer");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->connectToBridge());
  }

  void TearDown() override {
    if (peer) testing::explainFailureByXruns(*peer);
  }

  // Runs the main thread until at least count items reached the owner.
  bool waitForItems(std::size_t count) {
    return testing::waitUntil([&] { return order.size() >= count; }, testing::kWaitBound,
                              [&] { main.runPending(); });
  }

  // Runs `send` now and again each second until `done` holds: a late cycle
  // (a server without real-time scheduling on a busy machine) may lose a
  // cycle's MIDI.
  template <typename Send, typename Done>
  bool resendUntil(Send&& send, Done&& done) {
    auto next = std::chrono::steady_clock::now();
    return testing::waitUntil(done, testing::kWaitBound, [&] {
      main.runPending();
      if (std::chrono::steady_clock::now() < next) return;
      send();
      next += std::chrono::seconds(1);
    });
  }

  std::vector<Bytes> receivedBytes() {
    std::vector<Bytes> all;
    for (const auto& event : peer->received()) all.push_back(event.bytes);
    return all;
  }

  testing::FakeClock virtualTime;
  testing::ManualScheduler main{virtualTime};
  std::shared_ptr<JackMidiBackend> backend = std::make_shared<JackMidiBackend>();
  std::shared_ptr<MidiPorts> bridge;
  std::unique_ptr<JackPeer> peer;
  std::vector<std::string> order;
  std::vector<ReceivedMTC> mtc;
  std::vector<ReceivedMMC> mmc;
};

TEST_F(JackBridgeTest, OtherClientsSeeThePortsUnderTheirExactNames) {
  EXPECT_THAT(peer->portNames("^Cuewright Dave Rudira:"),
              UnorderedElementsAre(kBridgeIn, kBridgeOut));
  EXPECT_EQ(kBridgeIn, "Cuewright Dave Rudira:Cuewright Sync In (PT \xE2\x86\x92 CW)");
  jack_port_t* in = jack_port_by_name(peer->jack(), kBridgeIn.c_str());
  jack_port_t* out = jack_port_by_name(peer->jack(), kBridgeOut.c_str());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(jack_port_flags(in) & JackPortIsInput);
  EXPECT_TRUE(jack_port_flags(out) & JackPortIsOutput);
  EXPECT_STREQ(jack_port_type(in), JACK_DEFAULT_MIDI_TYPE);
}

TEST_F(JackBridgeTest, ASecondBridgeClientFailsInsteadOfBeingRenamed) {
  auto second = MidiPorts::create(std::make_shared<JackMidiBackend>(), main);
  ASSERT_FALSE(second.hasValue());
  EXPECT_NE(second.error().code, 0);
  EXPECT_THAT(second.error().description, HasSubstr(std::to_string(second.error().code)));
  EXPECT_THAT(peer->portNames("^Cuewright Dave Rudira"),
              UnorderedElementsAre(kBridgeIn, kBridgeOut));
}

TEST_F(JackBridgeTest, OutgoingMMCLeavesExactlyAsEncoded) {
  const std::vector<Bytes> expected = {
      {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7},
      {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7},
      {0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7},
      {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 0x02, 0x03, 0x04, 0x00, 0xF7},
      {0xF0, 0x7F, 0x05, 0x06, 0x01, 0xF7},
      {0xF0, 0x7F, 0x05, 0x06, 0x44, 0x06, 0x01, 0x4A, 0x00, 0x00, 0x00, 0x00, 0xF7}};
  const auto sendAll = [&] {
    bridge->mmcDeviceID = 0x7F;
    bridge->sendStop();
    bridge->sendPlay();
    bridge->sendPause();
    EXPECT_EQ(bridge->sendLocate({1, 2, 3, 4}, CWTimebase::fps25).status, 0);
    bridge->mmcDeviceID = 5;
    bridge->sendStop();
    EXPECT_EQ(bridge->sendLocate({10, 0, 0, 0}, CWTimebase::fps2997DF).status, 0);
  };
  // The six in order, byte for byte, somewhere in what arrived (a lost or
  // repeated cycle changes what surrounds them, never the bytes).
  const auto arrived = [&] {
    const auto events = receivedBytes();
    return std::search(events.begin(), events.end(), expected.begin(), expected.end()) !=
           events.end();
  };
  ASSERT_TRUE(resendUntil(sendAll, arrived));
  for (const Bytes& event : receivedBytes()) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), event), expected.end());
  }
}

TEST_F(JackBridgeTest, ReceiveCutAcrossCyclesAndSharingOne) {
  // A full frame cut over two events of two cycles (the peer writes one send
  // a cycle), then a whole one; again each second while a late cycle loses a
  // part. A JACK event is one whole message: the first part ends with its
  // event, the rest are loose bytes, and only the whole frame decodes.
  const Bytes fullFrame11h25 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2B, 0x00, 0x00, 0x00, 0xF7};
  const auto sendCutFrame = [&] {
    ASSERT_TRUE(peer->send(Bytes(kFullFrame10h24.begin(), kFullFrame10h24.begin() + 4)));
    ASSERT_TRUE(peer->send(Bytes(kFullFrame10h24.begin() + 4, kFullFrame10h24.end())));
    ASSERT_TRUE(peer->send(fullFrame11h25));
  };
  ASSERT_TRUE(resendUntil(sendCutFrame, [&] { return !mtc.empty(); }));
  for (const ReceivedMTC& item : mtc) {
    EXPECT_EQ(item.position.timecode, (CWTimecode{11, 0, 0, 0}));
  }
  const ReceivedMTC fullFrame = mtc.front();
  EXPECT_EQ(fullFrame.position.source, "full-frame");

  // A quarter-frame set in two events of one cycle, then an MMC play: what a
  // cycle holds arrives whole or not at all (a late cycle may also repeat it).
  order.clear();
  mtc.clear();
  const auto sendSharedCycle = [&] {
    ASSERT_TRUE(peer->sendInOneCycle({{0xF1, 0x00, 0xF1, 0x10, 0xF1, 0x20, 0xF1, 0x30},
                                      {0xF1, 0x40, 0xF1, 0x50, 0xF1, 0x61, 0xF1, 0x72},
                                      {0xF0, 0x7F, 0x7F, 0x06, 0x03, 0xF7}}));
  };
  ASSERT_TRUE(resendUntil(sendSharedCycle, [&] { return !mmc.empty(); }));
  // The set reached the owner just before the play (a resent full frame may
  // still have come first).
  const auto play = std::find(order.begin(), order.end(), "mmc");
  ASSERT_NE(play, order.begin());
  EXPECT_EQ(*(play - 1), "mtc");
  const ReceivedMTC& quarterFrames = mtc[std::count(order.begin(), play, "mtc") - 1];
  EXPECT_EQ(quarterFrames.position.timecode, (CWTimecode{1, 0, 0, 2}));
  EXPECT_EQ(quarterFrames.position.source, "quarter-frame");
  EXPECT_EQ(mmc[0].command.action, MMCAction::play);
  // Distinct events are distinct packets, each stamped on its own.
  EXPECT_LE(quarterFrames.receivedUptimeNs, mmc[0].receivedUptimeNs);
  EXPECT_LT(fullFrame.receivedUptimeNs, quarterFrames.receivedUptimeNs);
}

// A position is timed at the JACK frame its event reached the port, not when
// a thread took it: on the uptime clock within the peer's cycle (a loose
// bound), and on the wall clock at the same instant.
TEST_F(JackBridgeTest, APositionIsTimedAtItsFrameOnBothClocks) {
  const std::uint64_t periodNs =
      1'000'000'000ull * jack_get_buffer_size(peer->jack()) / jack_get_sample_rate(peer->jack());
  for (int attempt = 0; attempt < 5; ++attempt) {
    mtc.clear();
    order.clear();
    const std::uint64_t xrunsBefore = peer->xruns();
    ASSERT_TRUE(peer->send(kFullFrame10h24));
    const bool arrived = waitForItems(1);
    if (peer->xruns() != xrunsBefore) continue;
    ASSERT_TRUE(arrived);
    const ReceivedMTC& received = mtc.front();
    const std::uint64_t writtenNs = peer->lastBatchUptimeNs();
    EXPECT_GT(received.receivedUptimeNs + 2 * periodNs, writtenNs);
    EXPECT_LT(received.receivedUptimeNs, writtenNs + 2 * periodNs);
    // The two clocks' distance now and at the stamp differ by what a slew
    // moves the wall clock in a moment.
    const auto wallNow = std::chrono::system_clock::now();
    const std::uint64_t uptimeNow = SystemClock::instance().uptimeNs();
    const auto wallAgo =
        std::chrono::duration_cast<std::chrono::microseconds>(wallNow - received.receivedAt);
    const auto uptimeAgo =
        std::chrono::microseconds((static_cast<std::int64_t>(uptimeNow) -
                                   static_cast<std::int64_t>(received.receivedUptimeNs)) /
                                  1000);
    EXPECT_LT(std::chrono::abs(wallAgo - uptimeAgo), std::chrono::milliseconds(50));
    return;
  }
  FAIL() << "the server ran a cycle late during each of five rounds";
}

TEST_F(JackBridgeTest, AHintChangedBetweenPacketsAppliesToTheNextOnly) {
  const auto sendFullFrame = [&] { ASSERT_TRUE(peer->send(kFullFrame10h24)); };
  ASSERT_TRUE(resendUntil(sendFullFrame, [&] { return mtc.size() >= 1; }));
  bridge->setTimebaseHint(CWTimebase::fps23976);
  const std::size_t before = mtc.size();
  ASSERT_TRUE(resendUntil(sendFullFrame, [&] { return mtc.size() > before; }));
  EXPECT_EQ(mtc[0].position.timebase, CWTimebase::fps24);
  EXPECT_EQ(mtc.back().position.timebase, CWTimebase::fps23976);
}

TEST_F(JackBridgeTest, TeardownWithItemsStillPendingDropsThem) {
  // A late cycle may lose the pair, so it goes again each second until two
  // items wait on the main thread.
  auto nextSend = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil(
      [&] { return main.pendingCount() >= 2; }, testing::kWaitBound,
      [&] {
        if (std::chrono::steady_clock::now() < nextSend) return;
        ASSERT_TRUE(peer->sendInOneCycle({kFullFrame10h24, {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7}}));
        nextSend += std::chrono::seconds(1);
      }));
  bridge.reset();
  main.runPending();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(jack_port_by_name(peer->jack(), kBridgeIn.c_str()), nullptr);
  EXPECT_EQ(jack_port_by_name(peer->jack(), kBridgeOut.c_str()), nullptr);
}

TEST_F(JackBridgeTest, SendsKeepTheirSpacingThroughFrameOffsets) {
  // Sends spread over many periods land at many offsets within their cycles,
  // not all at the start of one. A loaded machine may hold the process thread
  // back past a batch of sends, so sending goes on until the offsets show.
  std::set<std::uint32_t> offsets;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& event : peer->received()) offsets.insert(event.offset);
        return offsets.size() >= 4;
      },
      testing::kWaitBound,
      [&] {
        for (int i = 0; i < 10; ++i) {
          bridge->sendPlay();
          std::this_thread::sleep_for(std::chrono::microseconds(330));
        }
      }));
}

TEST_F(JackBridgeTest, ATwoThousandByteSendArrivesAsOneEvent) {
  const Bytes big = sysex(2000, 0x2A);
  const Bytes marker = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};
  // Anything the big send became arrives before the marker. A late cycle
  // may lose both, so the pair goes again each second until the marker shows.
  auto nextSend = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const auto events = receivedBytes();
        return std::find(events.begin(), events.end(), marker) != events.end();
      },
      testing::kWaitBound,
      [&] {
        if (std::chrono::steady_clock::now() < nextSend) return;
        EXPECT_EQ(bridge->send(big).status, 0);
        bridge->sendStop();
        nextSend += std::chrono::seconds(1);
      }));
  const auto events = receivedBytes();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], big);
  EXPECT_EQ(events[1], marker);
  for (const Bytes& event : events) EXPECT_TRUE(event == big || event == marker);
}

TEST_F(JackBridgeTest, ASendLargerThanOneEventIsRefusedWhole) {
  const SendReceipt refused = bridge->send(sysex(40000, 0x11));
  EXPECT_EQ(refused.status, JackMidiBackend::kEventTooLarge);
  EXPECT_NE(refused.status, -1);
  EXPECT_EQ(backend->maxEventBytes(bridge->outputSource()), 32720u);
  const Bytes marker = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};
  // Anything of the refused send would arrive before the marker. A late
  // cycle may lose the marker itself, so it goes again each second until
  // one arrives.
  auto nextSend = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil([&] { return !peer->received().empty(); }, testing::kWaitBound,
                                 [&] {
                                   if (std::chrono::steady_clock::now() < nextSend) return;
                                   bridge->sendStop();
                                   nextSend += std::chrono::seconds(1);
                                 }));
  for (const Bytes& event : receivedBytes()) EXPECT_EQ(event, marker);
}

TEST_F(JackBridgeTest, AFloodFillsTheOutputRingAndIsRefusedWithoutLoss) {
  // A late cycle loses or repeats a cycle's events whatever the bridge does,
  // so a flood that saw one proves nothing and goes again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint64_t xrunsBefore = peer->xruns();
    const std::size_t from = peer->received().size();
    // Sends as fast as it can: the process thread drains the ring meanwhile,
    // but far more slowly.
    std::size_t accepted = 0;
    MidiStatus refusal = 0;
    for (int i = 0; i < 5000 && refusal == 0; ++i) {
      const SendReceipt receipt = bridge->send(sysex(2000, static_cast<std::uint8_t>(accepted)));
      if (receipt.status == 0) {
        ++accepted;
      } else {
        refusal = receipt.status;
      }
    }
    EXPECT_EQ(refusal, JackMidiBackend::kOutputFull);
    const bool arrived = peer->waitForEvents(from + accepted);
    if (peer->xruns() != xrunsBefore) {
      // Whatever is still in the ring goes out before the next flood.
      ASSERT_TRUE(peer->waitForCycles(accepted));
      continue;
    }
    ASSERT_TRUE(arrived);
    const auto all = receivedBytes();
    const std::vector<Bytes> events(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    ASSERT_EQ(events.size(), accepted);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], sysex(2000, static_cast<std::uint8_t>(i))) << i;
    }
    // Once drained the ring takes sends again.
    EXPECT_EQ(bridge->send(sysex(2000, 1)).status, 0);
    return;
  }
  FAIL() << "the server ran a cycle late during each of five floods";
}

TEST(JackServerFaults, NoServerFailsWithItsStatusAndALaterServerWorks) {
  REQUIRE_JACK_SERVER();
  testing::PrivateJackServer server("cuewright-absent-" + std::to_string(getpid()));
  testing::ScopedEnvironment env("JACK_DEFAULT_SERVER", server.name());
  testing::FakeClock clock;
  testing::ManualScheduler main(clock);

  auto failed = MidiPorts::create(std::make_shared<JackMidiBackend>(), main);
  ASSERT_FALSE(failed.hasValue());
  EXPECT_EQ(failed.error().code, JackFailure | JackServerFailed);
  EXPECT_THAT(failed.error().description, HasSubstr(std::to_string(failed.error().code)));
  EXPECT_THAT(failed.error().description, HasSubstr(server.name()));

  ASSERT_TRUE(server.start());
  auto created = MidiPorts::create(std::make_shared<JackMidiBackend>(), main);
  ASSERT_TRUE(created.hasValue()) << created.error().description;
  EXPECT_TRUE(created.value()->isReady());
}

TEST(JackServerFaults, AServerKilledUnderThePortsLeavesSendsRefused) {
  REQUIRE_JACK_SERVER();
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    testing::PrivateJackServer server("cuewright-doomed-" + std::to_string(getpid()) + "-" +
                                      std::to_string(signal));
    ASSERT_TRUE(server.start());
    testing::ScopedEnvironment env("JACK_DEFAULT_SERVER", server.name());
    testing::FakeClock clock;
    testing::ManualScheduler main(clock);
    auto backend = std::make_shared<JackMidiBackend>();
    auto created = MidiPorts::create(backend, main);
    ASSERT_TRUE(created.hasValue()) << created.error().description;
    auto bridge = std::move(created).value();
    EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps25).status, 0);

    server.kill(signal);
    EXPECT_TRUE(testing::waitUntil([&] {
      return bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps25).status != 0;
    }));
    EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps25).status,
              JackMidiBackend::kServerGone);

    auto released = std::async(std::launch::async, [&] { bridge.reset(); });
    EXPECT_EQ(released.wait_for(testing::kWaitBound), std::future_status::ready);
  }
}

}  // namespace
}  // namespace cuewright
