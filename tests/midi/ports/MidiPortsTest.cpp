/*
 * Drives the MIDI ports object from both ends without a real MIDI system. Incoming bytes are
 * injected into the loopback backend, parsed before inject returns, and posted to a manual
 * scheduler; the owner's callbacks fire only when runPending is called. Outgoing bytes pass
 * through a recording backend, which notes each call and hands it on to the loopback, where a
 * listener can observe or hold it. Clocks are fakes, so stamps and receipts can be compared
 * exactly. The closing case checks the packet list's own size accounting.
 */
#include "midi/ports/MidiPorts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "RecordingMidiBackend.h"
#include "WaitUntil.h"
#include "midi/loopback/LoopbackMidiBackend.h"
#include "support/SystemLog.h"

namespace cuewright {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::ManualScheduler;
using Bytes = std::vector<std::uint8_t>;
using testing::RecordingMidiBackend;
using Step = RecordingMidiBackend::Step;

// Every reading moves time on and is recorded, so the order and the number
// of readings per packet show, and each packet gets its own stamps.
class TickingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    readings.push_back("wall");
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(1'700'000'000'000 + ++ticks));
  }
  std::uint64_t uptimeNs() const override {
    readings.push_back("uptime");
    // Both readings draw on one counter. The first packet reads wall tick 1 and uptime tick 2,
    // giving 5,000,002,000 ns; the second reads ticks 3 and 4, giving 5,000,004,000 ns. The
    // counter and the log are mutable because the clock's reading methods are const.
    return 5'000'000'000ull + 1000 * ++ticks;
  }
  mutable std::vector<std::string> readings;
  mutable std::int64_t ticks = 0;
};

// Byte 5 is the rate code shifted left by five plus the hour: 0x0A is code 0 and hour 10, and 0x2B
// is code 1 and hour 11. The differing hours and rates tell the two messages apart after decoding.
const Bytes kFullFrame10h24 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x0A, 0x00, 0x00, 0x00, 0xF7};
const Bytes kFullFrame11h25 = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x2B, 0x00, 0x00, 0x00, 0xF7};
const Bytes kMMCStop = {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7};

// Holds what the bridge is built on. Tests keep the bridge itself in a local, so it is torn down
// while the clock, scheduler and backends it uses still exist.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    systemlog::setSink([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The sink captures this fixture and is global, so it must be cleared before the fixture goes; a
  // later log line would otherwise write into a dead object.
  void TearDown() override { systemlog::setSink({}); }

  std::shared_ptr<MidiPorts> makeBridge(const Clock& withClock) {
    auto created = MidiPorts::create(backend, main, withClock);
    // ASSERT cannot be used in a function that returns a value, so a failed creation is recorded
    // here and the caller gets a null pointer.
    EXPECT_TRUE(created.hasValue());
    if (!created) return nullptr;
    return std::move(created).value();
  }
  std::shared_ptr<MidiPorts> makeBridge() { return makeBridge(clock); }

  // Owner callbacks that record what reaches the main thread.
  void follow(MidiPorts& bridge) {
    bridge.onMTC = [this](const ReceivedMTC& item) {
      order.push_back("mtc");
      mtc.push_back(item);
    };
    bridge.onMMC = [this](const ReceivedMMC& item) {
      order.push_back("mmc");
      mmc.push_back(item);
    };
  }

  // Enters at the loopback, below the recording backend, the way a peer's packets would. Each
  // inner vector becomes one packet, so callers choose where a message is split.
  MidiStatus inject(const std::vector<Bytes>& packets) {
    return loopback->inject(kMidiDestinationName, MidiPacketList::of(packets));
  }

  FakeClock clock;
  // Member order matters here: the scheduler takes the clock, and the recording backend further
  // down takes the loopback, so each must come after what it uses.
  ManualScheduler main{clock};
  std::shared_ptr<LoopbackMidiBackend> loopback = std::make_shared<LoopbackMidiBackend>();
  std::shared_ptr<RecordingMidiBackend> backend = std::make_shared<RecordingMidiBackend>(loopback);
  std::vector<std::string> logLines;
  std::vector<std::string> order;
  std::vector<ReceivedMTC> mtc;
  std::vector<ReceivedMMC> mmc;
};

TEST_F(BridgeTest, StartsWithTheDocumentedFieldsAndNames) {
  const auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  EXPECT_FALSE(bridge->onMTC);
  EXPECT_FALSE(bridge->onMMC);
  EXPECT_EQ(bridge->timebaseHint(), std::nullopt);
  EXPECT_EQ(bridge->mmcDeviceID.load(), 0x7F);
  EXPECT_TRUE(bridge->isReady());
  // A handle of 0 means there is no endpoint, so all three must be nonzero once the bridge is
  // ready.
  EXPECT_NE(bridge->client(), 0u);
  EXPECT_NE(bridge->inputDestination(), 0u);
  EXPECT_NE(bridge->outputSource(), 0u);
  // The generator is made on first use, not at creation.
  EXPECT_FALSE(bridge->hasGenerator());

  const auto mtcParser = bridge->mtcParserState();
  EXPECT_FALSE(mtcParser.expectingQuarterData);
  EXPECT_FALSE(mtcParser.sysex);
  EXPECT_EQ(mtcParser.qfDecoder, MTCQuarterFrameDecoder{});
  EXPECT_FALSE(bridge->mmcParserState().sysex);

  const auto calls = backend->calls();
  // Creation makes exactly three backend calls, and the client has to be first because the
  // endpoints belong to it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].step, Step::createClient);
  EXPECT_EQ(calls[0].name, "Cuewright Dave Rudira");
  EXPECT_EQ(calls[1].step, Step::createDestination);
  EXPECT_EQ(calls[1].name, "Cuewright Sync In (PT \xE2\x86\x92 CW)");
  EXPECT_EQ(calls[2].step, Step::createSource);
  EXPECT_EQ(calls[2].name, "Cuewright Sync Out (CW \xE2\x86\x92 PT)");
}

struct FailingStep {
  Step step;
  MidiStatus status;
  std::vector<Step> disposedAfter;  // what teardown gives back, in order
};

// GoogleTest finds this overload through the type's namespace; without it a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const FailingStep& c, std::ostream* os) {
  *os << "status " << c.status;
}

class BridgeConstructionFailure : public BridgeTest,
                                  public ::testing::WithParamInterface<FailingStep> {};

// Fails one creation step at a time. The error must carry the backend's own status, both as the
// code and inside the description, and whatever was built before the failure is given back in
// reverse. If the source fails, the destination is disposed and then the client; if the client
// fails, there is nothing to dispose.
TEST_P(BridgeConstructionFailure, CarriesTheStatusAndDisposesWhatWasBuilt) {
  const FailingStep& c = GetParam();
  // The failure applies to the next call of that step alone, which lets the second creation at the
  // end succeed on the same backend.
  backend->failNext(c.step, c.status);

  const auto created = MidiPorts::create(backend, main, clock);
  ASSERT_FALSE(created.hasValue());
  EXPECT_EQ(created.error().code, c.status);
  EXPECT_EQ(created.error().domain, "OSStatus");
  EXPECT_THAT(created.error().description, HasSubstr(std::to_string(c.status)));

  std::vector<Step> disposed;
  for (const auto& call : backend->calls()) {
    if (call.step == Step::disposeEndpoint || call.step == Step::disposeClient) {
      disposed.push_back(call.step);
    }
  }
  EXPECT_EQ(disposed, c.disposedAfter);
  EXPECT_FALSE(loopback->hasEndpoint(kMidiDestinationName));

  // The owner's next attempt starts from nothing and succeeds.
  EXPECT_TRUE(MidiPorts::create(backend, main, clock).hasValue());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, BridgeConstructionFailure,
    ::testing::Values(
        FailingStep{Step::createClient, -10830, {}},
        FailingStep{Step::createDestination, 33, {Step::disposeClient}},
        FailingStep{Step::createSource, -10843, {Step::disposeEndpoint, Step::disposeClient}}),
    [](const ::testing::TestParamInfo<FailingStep>& info) {
      // These strings become part of the test names, so each must be unique and hold only letters
      // and digits.
      switch (info.param.step) {
        case Step::createClient:
          return std::string("Client");
        case Step::createDestination:
          return std::string("Destination");
        default:
          return std::string("Source");
      }
    });

TEST_F(BridgeTest, TeardownDisposesDestinationThenSourceThenClient) {
  auto bridge = makeBridge();
  // The handles are read first because they are gone with the object after the reset.
  const MidiHandle client = bridge->client();
  const MidiHandle destination = bridge->inputDestination();
  const MidiHandle source = bridge->outputSource();
  bridge.reset();

  const auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 6u);
  // Calls 0 to 2 were the creations. The client goes last: disposing it takes its endpoints along,
  // and their handles would then be refused.
  EXPECT_EQ(calls[3],
            (RecordingMidiBackend::Call{.step = Step::disposeEndpoint, .handle = destination}));
  EXPECT_EQ(calls[4],
            (RecordingMidiBackend::Call{.step = Step::disposeEndpoint, .handle = source}));
  EXPECT_EQ(calls[5], (RecordingMidiBackend::Call{.step = Step::disposeClient, .handle = client}));
}

TEST_F(BridgeTest, DeliversMTCBeforeMMCWithinAPacketAndStampsEachPacketOnce) {
  TickingClock ticking;
  const auto bridge = makeBridge(ticking);
  follow(*bridge);

  // The first packet holds a full frame followed by a stop command; the second holds one full
  // frame. That makes three posted items, with both items of the first packet sharing one pair of
  // stamps.
  Bytes first = kFullFrame10h24;
  first.insert(first.end(), kMMCStop.begin(), kMMCStop.end());
  ASSERT_EQ(inject({first, kFullFrame11h25}), kMidiOk);
  // Checked before anything runs on the main side: time is taken on receipt, one wall and one
  // uptime reading per packet, however many messages the packet holds.
  EXPECT_EQ(ticking.readings, (std::vector<std::string>{"wall", "uptime", "wall", "uptime"}));
  EXPECT_EQ(main.runPending(), 3);

  EXPECT_THAT(order, ElementsAre("mtc", "mmc", "mtc"));
  ASSERT_EQ(mtc.size(), 2u);
  ASSERT_EQ(mmc.size(), 1u);
  EXPECT_EQ(mtc[0].position.timecode, (CWTimecode{10, 0, 0, 0}));
  EXPECT_EQ(mtc[0].position.source, "full-frame");
  EXPECT_EQ(mmc[0].command.action, MMCAction::stop);
  EXPECT_EQ(mtc[1].position.timecode, (CWTimecode{11, 0, 0, 0}));
  EXPECT_EQ(mtc[1].position.timebase, CWTimebase::fps25);

  EXPECT_EQ(mtc[0].receivedAt, mmc[0].receivedAt);
  EXPECT_EQ(mtc[0].receivedUptimeNs, mmc[0].receivedUptimeNs);
  EXPECT_LT(mtc[0].receivedUptimeNs, mtc[1].receivedUptimeNs);
  EXPECT_LT(mtc[0].receivedAt, mtc[1].receivedAt);
}

// A packet stamped with the uptime its event reached the port carries that
// instant on both clocks; the wall clock is moved by the same distance.
TEST_F(BridgeTest, AStampedPacketIsTimedAtItsStamp) {
  struct Case {
    const char* what;
    std::int64_t stampFromNowNs;  // 0: no stamp
  };
  const Case cases[] = {
      {"unstamped: now", 0},
      {"reached the port 1.7 ms before its delivery", -1'700'000},
      {"a frame time later in the cycle than the delivery", 900'000},
  };
  const auto bridge = makeBridge();
  follow(*bridge);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mtc.clear();
    mmc.clear();
    // Moves time on so no case shares its instant with the previous one, and keeps nowNs at least
    // 10 ms above zero so that subtracting 1.7 ms cannot go below it.
    clock.advance(std::chrono::milliseconds(10));
    const std::uint64_t nowNs = clock.uptimeNs();
    const auto wallNow = clock.wallNow();
    // A negative offset becomes a huge unsigned number, and the addition wraps modulo 2^64 to the
    // intended value, 1,700,000 ns before nowNs. Zero is kept as the mark for an unstamped packet
    // and must not turn into nowNs.
    const std::uint64_t stamp = c.stampFromNowNs == 0 ? 0 : nowNs + c.stampFromNowNs;
    Bytes bytes = kFullFrame10h24;
    bytes.insert(bytes.end(), kMMCStop.begin(), kMMCStop.end());
    // Room is ample: a 4-byte list header, 10 bytes for the packet header and 16 data bytes make
    // 30.
    MidiPacketList list(256);
    ASSERT_TRUE(list.add(stamp, bytes));
    ASSERT_EQ(loopback->inject(kMidiDestinationName, list), kMidiOk);
    main.runPending();
    ASSERT_EQ(mtc.size(), 1u);
    ASSERT_EQ(mmc.size(), 1u);
    // The positive case lies 0.9 ms ahead of the clock and is kept as it stands, not cut back to
    // the current time.
    EXPECT_EQ(mtc[0].receivedUptimeNs, nowNs + c.stampFromNowNs);
    EXPECT_EQ(mtc[0].receivedAt, wallNow + std::chrono::nanoseconds(c.stampFromNowNs));
    EXPECT_EQ(mmc[0].receivedUptimeNs, mtc[0].receivedUptimeNs);
    EXPECT_EQ(mmc[0].receivedAt, mtc[0].receivedAt);
  }
}

TEST_F(BridgeTest, MessagesSplitAcrossPacketsDecodeOnceFromTheLastPiece) {
  // As CoreMIDI delivers a long system-exclusive message.
  backend->frameInputAs(PacketFraming::messagesSpanPackets);
  const auto bridge = makeBridge();
  follow(*bridge);

  inject({{0xF0, 0x7F, 0x7F, 0x01, 0x01}});
  // An unfinished message must post nothing; the item appears once the packet with the closing
  // 0xF7 arrives.
  EXPECT_EQ(main.runPending(), 0);
  inject({{0x0A, 0x00, 0x00, 0x00, 0xF7}});
  EXPECT_EQ(main.runPending(), 1);

  inject({{0xF0, 0x7F, 0x7F, 0x06}});
  EXPECT_EQ(main.runPending(), 0);
  inject({{0x02, 0xF7}});
  EXPECT_EQ(main.runPending(), 1);

  EXPECT_THAT(order, ElementsAre("mtc", "mmc"));
  EXPECT_EQ(mtc.at(0).position.timecode, (CWTimecode{10, 0, 0, 0}));
  EXPECT_EQ(mmc.at(0).command.action, MMCAction::play);
}

TEST_F(BridgeTest, AnEventEndsTheMessageItLeftOpen) {
  // Each packet one whole event, as JACK delivers them: a message cut short
  // is dropped at its event's end and the rest of it is loose bytes.
  const auto bridge = makeBridge();
  follow(*bridge);
  inject({{0xF0, 0x7F, 0x7F, 0x01, 0x01}, {0x0A, 0x00, 0x00, 0x00, 0xF7}});
  inject({{0xF0, 0x7F, 0x7F, 0x06}});
  // Read straight after the packet and before any main-side work: both parsers have already
  // dropped the open message instead of waiting for the next packet.
  EXPECT_FALSE(bridge->mtcParserState().sysex);
  EXPECT_FALSE(bridge->mmcParserState().sysex);
  inject({{0x02, 0xF7}, kFullFrame11h25, kMMCStop});

  // Had the halves been joined, hour 10 and a play command would show up too. Only the whole
  // messages come through: hour 11 and the stop.
  EXPECT_EQ(main.runPending(), 2);
  EXPECT_THAT(order, ElementsAre("mtc", "mmc"));
  EXPECT_EQ(mtc.at(0).position.timecode, (CWTimecode{11, 0, 0, 0}));
  EXPECT_EQ(mmc.at(0).command.action, MMCAction::stop);
}

TEST_F(BridgeTest, QuarterFramesAcrossPacketsGiveOnePosition) {
  const auto bridge = makeBridge();
  follow(*bridge);
  // The second packet ends with a bare 0xF1, and its data byte 0x40 comes first in the next
  // packet, in another inject. The parser therefore has to remember across packets that it still
  // expects quarter-frame data.
  inject({{0xF1, 0x00, 0xF1, 0x10, 0xF1, 0x20}, {0xF1, 0x30, 0xF1}});
  inject({{0x40, 0xF1, 0x50, 0xF1, 0x61}, {0xF1, 0x72}});
  EXPECT_EQ(main.runPending(), 1);
  ASSERT_EQ(mtc.size(), 1u);
  // The pieces spell 01:00:00:00 at 25 fps. Eight quarter frames take two frames to arrive, so the
  // position is moved on by two when the last one lands, giving frame 2.
  EXPECT_EQ(mtc[0].position.timecode, (CWTimecode{1, 0, 0, 2}));
  EXPECT_EQ(mtc[0].position.direction, MTCDirection::forward);
}

TEST_F(BridgeTest, TheHintOfTheCompletingPacketDecides) {
  backend->frameInputAs(PacketFraming::messagesSpanPackets);
  const auto bridge = makeBridge();
  follow(*bridge);

  // This message has rate code 0, which means 24 without a hint and 23.976 with that hint, so the
  // decoded timebase shows which hint was in force.
  inject({kFullFrame10h24});
  bridge->setTimebaseHint(CWTimebase::fps23976);
  EXPECT_EQ(bridge->timebaseHint(), CWTimebase::fps23976);
  inject({kFullFrame10h24});
  // Begun without a hint, finished after it was cleared.
  inject({Bytes(kFullFrame10h24.begin(), kFullFrame10h24.begin() + 5)});
  // The first five bytes arrived while the 23.976 hint was set, and the rate byte comes after it
  // is cleared, so the third position is at 24. What counts is the hint when the message
  // completes.
  bridge->setTimebaseHint(std::nullopt);
  inject({Bytes(kFullFrame10h24.begin() + 5, kFullFrame10h24.end())});

  // The items run after all hint changes, yet the second keeps 23.976: the timebase is settled on
  // receipt, not on delivery to the owner.
  EXPECT_EQ(main.runPending(), 3);
  ASSERT_EQ(mtc.size(), 3u);
  EXPECT_EQ(mtc[0].position.timebase, CWTimebase::fps24);
  EXPECT_EQ(mtc[1].position.timebase, CWTimebase::fps23976);
  EXPECT_EQ(mtc[2].position.timebase, CWTimebase::fps24);
}

TEST_F(BridgeTest, ItemsStillQueuedWhenTheObjectGoesAreDropped) {
  auto bridge = makeBridge();
  int called = 0;
  bridge->onMTC = [&](const ReceivedMTC&) { ++called; };
  bridge->onMMC = [&](const ReceivedMMC&) { ++called; };
  Bytes packet = kFullFrame10h24;
  packet.insert(packet.end(), kMMCStop.begin(), kMMCStop.end());
  inject({packet});
  bridge.reset();

  // The two posted tasks still run and are counted, but they must notice that the object is gone
  // and call nothing.
  EXPECT_EQ(main.runPending(), 2);
  EXPECT_EQ(called, 0);
  // Nothing is left to receive either.
  EXPECT_EQ(inject({packet}), LoopbackMidiBackend::kNoSuchEndpoint);
}

TEST_F(BridgeTest, ItemsWhoseCallbackIsUnsetWhenTheyRunAreDropped) {
  const auto bridge = makeBridge();
  follow(*bridge);
  Bytes packet = kFullFrame10h24;
  packet.insert(packet.end(), kMMCStop.begin(), kMMCStop.end());
  inject({packet});
  bridge->onMTC = nullptr;

  // The callback is looked up when the task runs, not when it is posted, so clearing onMTC drops a
  // position already in the queue while the command behind it is still delivered.
  EXPECT_EQ(main.runPending(), 2);
  EXPECT_THAT(order, ElementsAre("mmc"));
}

TEST_F(BridgeTest, TheOwnerMayLetGoFromInsideItsCallback) {
  auto bridge = makeBridge();
  int called = 0;
  bridge->onMTC = [&](const ReceivedMTC&) {
    ++called;
    // This drops the test's reference while the object's own callback is executing. The second
    // task then finds no object, which is why the callback count stays at 1, and the client is
    // disposed exactly once.
    bridge.reset();
  };
  inject({kFullFrame10h24, kFullFrame11h25});
  EXPECT_EQ(main.runPending(), 2);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(backend->callsOf(Step::disposeClient).size(), 1u);
}

struct CommandCase {
  const char* name;
  std::function<void(MidiPorts&)> send;
  Bytes allCall;
  Bytes device5;
};

// The device ID is the third byte, 0x7F by default and 0x05 once it is set to 5. The same bridge
// sends both messages, so a change takes effect with the next send. In the locate message, 0x21
// holds the 25 fps code and hour 1, as in a full frame, and the last value before 0xF7 is zero.
TEST_F(BridgeTest, MMCCommandsCarryTheDeviceID) {
  const std::vector<CommandCase> cases = {
      {"stop",
       [](MidiPorts& b) { b.sendStop(); },
       {0xF0, 0x7F, 0x7F, 0x06, 0x01, 0xF7},
       {0xF0, 0x7F, 0x05, 0x06, 0x01, 0xF7}},
      {"play",
       [](MidiPorts& b) { b.sendPlay(); },
       {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7},
       {0xF0, 0x7F, 0x05, 0x06, 0x02, 0xF7}},
      {"pause",
       [](MidiPorts& b) { b.sendPause(); },
       {0xF0, 0x7F, 0x7F, 0x06, 0x09, 0xF7},
       {0xF0, 0x7F, 0x05, 0x06, 0x09, 0xF7}},
      {"locate",
       [](MidiPorts& b) {
         EXPECT_EQ(b.sendLocate({1, 2, 3, 4}, CWTimebase::fps25).status, kMidiOk);
       },
       {0xF0, 0x7F, 0x7F, 0x06, 0x44, 0x06, 0x01, 0x21, 0x02, 0x03, 0x04, 0x00, 0xF7},
       {0xF0, 0x7F, 0x05, 0x06, 0x44, 0x06, 0x01, 0x21, 0x02, 0x03, 0x04, 0x00, 0xF7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend of its own per case means the recorded output holds just that case's two messages.
    auto local = std::make_shared<RecordingMidiBackend>(std::make_shared<LoopbackMidiBackend>());
    auto created = MidiPorts::create(local, main, clock);
    ASSERT_TRUE(created);
    const auto bridge = std::move(created).value();
    c.send(*bridge);
    bridge->mmcDeviceID = 5;
    c.send(*bridge);
    EXPECT_THAT(local->emitted(), ElementsAre(c.allCall, c.device5));
  }
}

TEST_F(BridgeTest, WithoutASourceNothingIsHandedOver) {
  // Creation succeeds here but yields handle 0, which sends must treat as having no source.
  backend->zeroHandleNext(Step::createSource);
  const auto bridge = makeBridge();
  ASSERT_EQ(bridge->outputSource(), 0u);
  // Moves the clock away from the creation time, so a receipt stamped too early would not match.
  clock.advance(std::chrono::milliseconds(7));

  const SendReceipt expected{kSendNotHandedOver, clock.uptimeNs()};
  EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps25), expected);
  EXPECT_EQ(bridge->send(kMMCStop), expected);
  bridge->sendStop();
  bridge->sendPlay();
  bridge->sendPause();
  EXPECT_TRUE(backend->callsOf(Step::emit).empty());
  // Having no source is a quiet condition: the receipt tells the caller, and nothing is logged.
  EXPECT_TRUE(logLines.empty());
}

TEST_F(BridgeTest, AnEmptySendHandsNothingOver) {
  const auto bridge = makeBridge();
  EXPECT_EQ(bridge->send({}), (SendReceipt{kSendNotHandedOver, clock.uptimeNs()}));
  EXPECT_TRUE(backend->callsOf(Step::emit).empty());
  EXPECT_TRUE(logLines.empty());
}

// The buffer is the message size plus 256 bytes, but never under 1024. At 768 bytes the two are
// equal, 769 gives 1025, and 2000 gives 2256.
TEST_F(BridgeTest, EverySendIsOnePacketInAScratchBufferWithHeadroom) {
  const auto bridge = makeBridge();
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {3, 1024}, {768, 1024}, {769, 1025}, {2000, 2256}};
  for (const auto& [n, scratch] : sizes) {
    Bytes bytes(n, 0x40);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    EXPECT_EQ(bridge->send(bytes).status, kMidiOk);
    const auto emits = backend->callsOf(Step::emit);
    ASSERT_FALSE(emits.empty());
    EXPECT_EQ(emits.back().scratchBytes, scratch) << n;
    EXPECT_THAT(emits.back().packets, ElementsAre(bytes));
  }
}

TEST_F(BridgeTest, TheCallersOwnThreadHandsTheSendOver) {
  const auto bridge = makeBridge();
  std::thread::id handedOverOn;
  loopback->listen(kMidiSourceName, [&](std::span<const std::uint8_t>) {
    handedOverOn = std::this_thread::get_id();
  });
  std::thread caller([&] {
    EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps24).status, kMidiOk);
    // The listener runs inside the send, so by the time the call returns it has stored the id, and
    // no lock is needed.
    EXPECT_EQ(handedOverOn, std::this_thread::get_id());
  });
  caller.join();
  // The listener refers to a local variable, so it is removed before that variable goes.
  loopback->listen(kMidiSourceName, nullptr);
}

TEST_F(BridgeTest, SentTimeIsReadJustBeforeTheHandOver) {
  const auto bridge = makeBridge();
  clock.advance(std::chrono::milliseconds(3));
  const std::uint64_t before = clock.uptimeNs();
  // The hand-over itself takes time; the receipt must not include it.
  loopback->listen(kMidiSourceName, [&](std::span<const std::uint8_t>) {
    clock.advance(std::chrono::milliseconds(5));
  });
  // If the time were read after the hand-over, the receipt would be 5 ms later than before.
  EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps24), (SendReceipt{kMidiOk, before}));
}

// The receipt passes on the backend's status unchanged, with the time of the attempt, and one line
// is logged.
TEST_F(BridgeTest, ARefusedSendCarriesTheStatusAndIsLogged) {
  const auto bridge = makeBridge();
  backend->failNext(Step::emit, -105);
  const std::uint64_t now = clock.uptimeNs();
  EXPECT_EQ(bridge->sendLocate({1, 0, 0, 0}, CWTimebase::fps24), (SendReceipt{-105, now}));
  EXPECT_THAT(logLines, ElementsAre("Cuewright Dave Rudira: MIDI input failed with status -105"));
}

TEST_F(BridgeTest, APacketTooLongForOneListIsNotSentAndIsLogged) {
  const auto bridge = makeBridge();
  // One byte more than a packet may hold. It is refused before the backend is called, so it has
  // the same receipt as an empty send, but unlike that one it leaves a log line.
  const Bytes huge(MidiPacketList::kMaxPacketBytes + 1, 0x40);
  EXPECT_EQ(bridge->send(huge), (SendReceipt{kSendNotHandedOver, clock.uptimeNs()}));
  EXPECT_TRUE(backend->callsOf(Step::emit).empty());
  EXPECT_THAT(logLines,
              ElementsAre("Cuewright Dave Rudira: MIDI packet did not fit in output buffer"));
}

TEST_F(BridgeTest, SendsFromManyThreadsNeverInterleave) {
  const auto bridge = makeBridge();
  std::vector<std::thread> senders;
  for (std::uint8_t t = 0; t < 4; ++t) {
    // The value t is captured by copy, as the loop goes on changing it while the thread runs.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Bytes bytes(300, t);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        EXPECT_EQ(bridge->send(bytes).status, kMidiOk);
      }
    });
  }
  for (auto& s : senders) s.join();
  const auto packets = backend->emitted();
  // Four threads with 50 sends each make 200 packets. Each keeps its own filler value, so all 298
  // bytes between the first and the last must equal p[1]; bytes mixed in from another thread would
  // lower the count.
  ASSERT_EQ(packets.size(), 200u);
  for (const auto& p : packets) {
    ASSERT_EQ(p.size(), 300u);
    EXPECT_EQ(std::count(p.begin() + 1, p.end() - 1, p[1]), 298);
  }
}

// The first stop creates the generator, and later calls reuse it, as the equal addresses show.
// With no final position to report, neither stop sends anything.
TEST_F(BridgeTest, StopGeneratorCreatesTheGeneratorOnce) {
  const auto bridge = makeBridge();
  bridge->stopGenerator();
  EXPECT_TRUE(bridge->hasGenerator());
  MTCGenerator* first = &bridge->generator();
  bridge->stopGenerator();
  EXPECT_EQ(&bridge->generator(), first);
  EXPECT_TRUE(backend->callsOf(Step::emit).empty());
}

TEST_F(BridgeTest, StopGeneratorFromTheGeneratorsOwnQueueDoesNotWaitOnIt) {
  const auto bridge = makeBridge();
  std::promise<void> done;
  // Calling generator() here creates it before its queue is used. The work item then occupies that
  // serial queue, so a stop that waited for the queue would never return, and the bounded wait
  // would fail.
  bridge->generator().queue().async([&] {
    bridge->stopGenerator();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(testing::kWaitBound), std::future_status::ready);
}

// A send is held in its hand-over while a stop begins, then let go. Which of
// the two finishes first shows whether the stop waited: one that did not
// would race the release and win most rounds, so a few rounds catch it
// without any timing.
TEST_F(BridgeTest, StopGeneratorWaitsForSendsAlreadyQueued) {
  const auto bridge = makeBridge();
  MTCGenerator& generator = bridge->generator();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::vector<std::string> events;
    // Two threads write to the list, hence the lock. The final read needs none because both
    // threads have been joined by then.
    auto note = [&](const char* event) {
      std::lock_guard lock(mutex);
      events.emplace_back(event);
    };
    std::promise<void> sending;
    std::promise<void> stopping;
    std::promise<void> release;
    auto released = release.get_future().share();
    loopback->listen(kMidiSourceName, [&](std::span<const std::uint8_t>) {
      // A promise can be set only once, which holds because the listener is called once per round:
      // the stop itself sends no bytes.
      sending.set_value();
      released.wait();
      note("emitted");
    });
    std::thread sender([&] { bridge->sendStop(); });
    // The stop must not begin until the send is inside its hand-over, or the two could run in
    // either order.
    sending.get_future().wait();
    std::thread stopper([&] {
      stopping.set_value();
      bridge->stopGenerator();
      note("stopped");
    });
    stopping.get_future().wait();
    // Behind the stop's first step, as a rule: it runs on the generator's queue.
    generator.queue().sync([] {});
    release.set_value();
    stopper.join();
    sender.join();
    loopback->listen(kMidiSourceName, nullptr);
    ASSERT_THAT(events, ElementsAre("emitted", "stopped"));
  }
}

TEST_F(BridgeTest, TheGeneratorsFinalPositionLeavesThroughTheSource) {
  const auto bridge = makeBridge();
  MTCGenerator& gen = bridge->generator();
  // A position sent by the generator travels the same way out as any other send. The generator is
  // still at its initial 24 fps, so the bytes match the code 0 full frame.
  gen.queue().sync([&] { gen.stop(CWTimecode{10, 0, 0, 0}); });
  EXPECT_THAT(backend->emitted(), ElementsAre(kFullFrame10h24));
}

// The sizes add up as a 4-byte list header plus a 10-byte header and the data for each packet, 29
// in all. After three data bytes 17 are used; three more would need 30 and are refused, while two
// fill the list exactly. A refused packet leaves the list unchanged, so a smaller one can still be
// added afterwards.
TEST(MidiPacketList, LaysPacketsOutInOrderAndRefusesWhatDoesNotFit) {
  MidiPacketList list(4 + 10 + 3 + 10 + 2);
  EXPECT_TRUE(list.add(0, Bytes{1, 2, 3}));
  EXPECT_FALSE(list.add(0, Bytes{4, 5, 6}));
  EXPECT_TRUE(list.add(7, Bytes{4, 5}));
  EXPECT_FALSE(list.add(0, Bytes{9}));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.usedBytes(), list.capacityBytes());
  EXPECT_THAT(list.packetBytes(), ElementsAre(Bytes{1, 2, 3}, Bytes{4, 5}));
  std::vector<std::uint64_t> stamps;
  list.forEach([&](const MidiPacket& p) { stamps.push_back(p.timeStamp); });
  EXPECT_THAT(stamps, ElementsAre(0u, 7u));
}

}  // namespace
}  // namespace cuewright
