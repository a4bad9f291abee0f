// Clock following: what MTC and MMC from the workstation change and report
// in each mode, the frame-rate check, the stop watchdog, input that arrives
// out of order, and the locate round trip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WorkstationTest.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected both as the bare status text and, after the bridge version, as the message of the
// status event.
constexpr const char* kMismatch =
    "Timebase mismatch: select the same frame rate and DF/NDF in PT and CW";

// Gives the two-bit MTC rate code. Any non-drop timebase with a nominal 30 yields 3, so the code
// alone cannot tell two such rates apart; position() therefore carries the timebase next to it.
// Whatever is not nominal 25 or 30 falls through to 0, the code for 24.
std::uint8_t rateCodeOf(const CWTimebase& timebase) {
  if (timebase.nominal == 25) return 1;
  if (timebase.nominal == 30) return timebase.dropFrame ? 2 : 3;
  return 0;
}

// Feeds clock input to a started model in two ways. follow() hands the ports' callbacks an already
// decoded item, so a test can choose its uptime stamp; the quarterFrames, fullFrame and
// mmcLocateIn helpers send it through the real ports instead. Stamps come from the test clock, so
// elapsed times in the tests are exact.
class ClockTest : public WorkstationTest {
 protected:
  // Starts with client A of session S in the mode, at the rate.
  void startIn(const char* mode, const CWTimebase& timebase = CWTimebase::fps24) {
    // Mode "off" is the state after start() with no configuration delivered, so such a test has no
    // client, session or rate set from here.
    start();
    if (std::string(mode) != "off") {
      deliver(configure(mode, kClientA, kSessionS, payload(timebase)));
    }
    // Drops the events of starting and configuring, so that a test can count its own from zero.
    takeEvents();
  }

  // A decoded position as the ports hand it over, stamped now unless told.
  ReceivedMTC position(const char* text, const CWTimebase& timebase = CWTimebase::fps24,
                       const char* source = kMTCSourceQuarterFrame,
                       std::optional<std::uint64_t> uptimeNs = std::nullopt) {
    // Compares the text, not the pointer. The direction follows from the source: a full frame is a
    // single position and shows no direction, which is also what the full-frame test expects from
    // the real ports.
    const bool quarter = std::string(source) == kMTCSourceQuarterFrame;
    return ReceivedMTC{
        .position = {.timecode = tc(text, timebase),
                     .timebase = timebase,
                     .rateCode = rateCodeOf(timebase),
                     .direction = quarter ? MTCDirection::forward : MTCDirection::unknown,
                     .source = source},
        .receivedAt = clock.wallNow(),
        .receivedUptimeNs = uptimeNs.value_or(clock.uptimeNs())};
  }
  // The command carries no timecode or timebase; a test of a locate fills them in on the result.
  // Device 0x7F addresses all devices in MMC.
  ReceivedMMC command(MMCAction action, std::optional<std::uint64_t> uptimeNs = std::nullopt) {
    ReceivedMMC received;
    received.command.deviceID = 0x7F;
    received.command.action = action;
    received.receivedAt = clock.wallNow();
    received.receivedUptimeNs = uptimeNs.value_or(clock.uptimeNs());
    return received;
  }

  // Hands an item to the controller the way the ports do.
  void follow(const ReceivedMTC& received) {
    // Work the callback leaves on the scheduler runs before the return, so a test can check state
    // and events on its next line.
    model->midi()->onMTC(received);
    scheduler->runPending();
  }
  void follow(const ReceivedMMC& received) {
    model->midi()->onMMC(received);
    scheduler->runPending();
  }

  // Quarter-frame positions every 10 ms for the given time, one frame apart.
  void runClock(std::chrono::milliseconds duration, CWTimecode from = {1, 0, 0, 0}) {
    // Time advances after each position, the last one included. 300 ms gives 30 positions, at 0 to
    // 290 ms, and returns 10 ms after the last.
    for (auto elapsed = 0ms; elapsed < duration; elapsed += 10ms) {
      // The text is a placeholder, replaced on the next line; the call is made in each round for
      // its fresh time stamps.
      ReceivedMTC received = position("00:00:00:00");
      received.position.timecode = from;
      follow(received);
      // Frames wrap within the same second without a carry: 01:00:00:23 is followed by
      // 01:00:00:00. The 30 positions of a 300 ms run end on frame 5.
      from.frames = (from.frames + 1) % 24;
      scheduler->advance(10ms);
    }
  }

  // Empties the whole event record, not just the type asked for: events of other types are lost,
  // and a second call sees what was reported since the first.
  std::vector<BridgeEvent> eventsOfType(const char* type) {
    std::vector<BridgeEvent> found;
    for (auto& event : takeEvents()) {
      if (event.type == type) found.push_back(std::move(event));
    }
    return found;
  }
};

// The position still reaches the published state, the message count and both uptimes, but it
// neither marks the clock as running nor arms the watchdog.
TEST_F(ClockTest, InModeOffTheTimecodeIsShownButNotReported) {
  startIn("off");
  // Moves the clock off its starting time, so the uptimes checked below must come from this
  // position.
  clock.advance(5ms);
  follow(position("01:00:00:10"));
  EXPECT_EQ(state().currentTimecode, "01:00:00:10");
  EXPECT_TRUE(state().timecodeFresh);
  EXPECT_TRUE(state().proToolsDetected);
  EXPECT_FALSE(state().mtcRunning);
  EXPECT_EQ(state().mtcMessagesReceived, 1);
  EXPECT_EQ(model->lastMTCUptime(), clock.uptimeNs());
  EXPECT_EQ(model->lastInputUptime(), clock.uptimeNs());
  EXPECT_THAT(takeEvents(), IsEmpty());
  scheduler->advance(1s);
  EXPECT_THAT(eventsOfType("mtc-stop"), IsEmpty()) << "no watchdog either";
}

TEST_F(ClockTest, AQuarterFramePositionIsFollowedAndReported) {
  struct Case {
    const char* mode;
    const char* status;
  };
  for (const Case& c :
       {Case{"protools-master", "Following Pro Tools MTC"},
        Case{"cuewright-master", "Pro Tools clock received \u00B7 Cuewright following"}}) {
    SCOPED_TRACE(c.mode);
    // The previous mode's model goes first, so that none of its clock state carries into the next
    // case.
    model.reset();
    startIn(c.mode, CWTimebase::fps25);
    clock.advance(3ms);
    // Through the real ports: the eight pieces of 01:00:00:08 read as 01:00:00:10.
    quarterFrames(tc("01:00:00:08", CWTimebase::fps25), CWTimebase::fps25);

    const auto events = takeEvents();
    // The eight pieces make one position and so one event. A full set takes two frames to send,
    // hence 08 is reported as 10.
    ASSERT_EQ(events.size(), 1u);
    BridgeEvent expected("mtc");
    expected.connected = true;
    expected.running = true;
    expected.direction = "forward";
    expected.timecode = "01:00:00:10";
    expected.source = "quarter-frame";
    expected.rateCode = 1;
    expected.deviceId = 127;
    expected.timestampMs = clock.wallMs();
    expected.clientId = kClientA;
    expected.sessionId = kSessionS;
    expected.timebase = payload(CWTimebase::fps25);
    expected.bridgeVersion = "1.0.0";
    // The sequence number is copied from the event, as its value is not under test. The comparison
    // of whole events below then covers the other fields, including those left unset here.
    expected.eventSequence = events[0].eventSequence;
    expected.bridgeInstanceId = model->dispatcher()->instanceId();
    expected.extensionBundleIdentifier = config::kExtensionBundleId;
    EXPECT_EQ(events[0], expected);
    EXPECT_EQ(state().currentTimecode, "01:00:00:10");
    EXPECT_TRUE(state().mtcRunning);
    EXPECT_EQ(state().statusText, c.status);
  }
}

// A full frame reports a position with running false. The 2 s of silence afterwards are well past
// the watchdog's half second, yet bring no stop, since the clock no longer counts as running.
TEST_F(ClockTest, AFullFrameStopsTheClockAndTheWatchdog) {
  startIn("protools-master");
  runClock(100ms);
  takeEvents();
  fullFrame(tc("02:00:00:00"));
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mtc");
  EXPECT_EQ(events[0].running, false);
  EXPECT_EQ(events[0].source, "full-frame");
  EXPECT_EQ(events[0].direction, "unknown");
  EXPECT_EQ(events[0].timecode, "02:00:00:00");
  EXPECT_FALSE(state().mtcRunning);
  scheduler->advance(2s);
  EXPECT_THAT(eventsOfType("mtc-stop"), IsEmpty());
}

TEST_F(ClockTest, QuarterFramesThenNoneGiveOneStopHalfASecondAfterTheLast) {
  startIn("cuewright-master");
  // A record request that the stop ends.
  deliver(transport("record-start", "01:00:00:00", 1));
  // Lets the request's scheduled steps run, so that the later check of recordRequested() shows a
  // change made by the timeout.
  scheduler->advance(350ms);
  ASSERT_TRUE(model->recordRequested());

  runClock(300ms);
  // runClock has let 10 ms pass since the last position.
  takeEvents();
  // 10 ms have passed already, so this reaches 499 ms after the last position, and the next
  // millisecond completes the 500 ms.
  scheduler->advance(489ms);
  EXPECT_THAT(eventsOfType("mtc-stop"), IsEmpty());
  EXPECT_TRUE(state().mtcRunning);
  scheduler->advance(1ms);
  const auto stops = eventsOfType("mtc-stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].running, false);
  EXPECT_EQ(stops[0].action, "pause");
  EXPECT_EQ(stops[0].source, "clock-timeout");
  EXPECT_EQ(stops[0].message, "Pro Tools MTC stopped or was interrupted");
  EXPECT_EQ(stops[0].timecode, state().currentTimecode);
  EXPECT_FALSE(state().mtcRunning);
  EXPECT_FALSE(model->recordRequested());
  EXPECT_EQ(state().statusText, "MTC stopped or interrupted");
  scheduler->advance(3s);
  EXPECT_THAT(eventsOfType("mtc-stop"), IsEmpty()) << "once";
}

// The two rates differ in drop-frame counting alone, which is enough to refuse the position. The
// refusal shows as a status event, not as an mtc event.
TEST_F(ClockTest, AMismatchedRateIsNeverFollowed) {
  startIn("cuewright-master", CWTimebase::fps2997DF);
  deliver(transport("play", "00:10:00;00", 1));
  takeEvents();
  // Removes what the Play has sent so far, so that the check for nothing sent covers the rest of
  // the command.
  takeSent();
  // Still before the Play step: a play-sent event within these 40 ms would break the count of one
  // event below.
  scheduler->advance(40ms);

  follow(position("00:10:00:00", CWTimebase::fps2997NDF));
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "status");
  EXPECT_EQ(events[0].message, std::string("Bridge 1.0.0 \u00B7 ") + kMismatch);
  EXPECT_EQ(state().statusText, kMismatch);
  EXPECT_FALSE(state().mtcRunning);
  EXPECT_EQ(state().currentTimecode, "00:10:00:00") << "shown all the same";

  // Long enough for the Play step and the watchdog to have come due, had either still been
  // waiting.
  scheduler->advance(1s);
  EXPECT_THAT(takeSent(), IsEmpty()) << "the pending Play is dropped";
  for (const auto& event : takeEvents()) {
    EXPECT_NE(event.phase, "play-sent");
    EXPECT_NE(event.type, "mtc-stop");
  }
}

// The window shows the rate the workstation sends while it differs from the
// page's: from the first such position until one at the page's rate, or a
// configuration that resets the clock state.
TEST_F(ClockTest, TheMismatchedRateIsPublishedWhileItLasts) {
  startIn("cuewright-master", CWTimebase::fps25);
  EXPECT_EQ(state().mismatchedTimebase, "");

  follow(position("01:00:00:00", CWTimebase::fps30));
  EXPECT_EQ(state().mismatchedTimebase, "30.000 NDF");
  EXPECT_EQ(state().detectedTimebase, "25.000 NDF") << "still the page's";
  // A second wrong rate replaces the first, and a full frame counts as much as a quarter-frame
  // position.
  follow(position("01:00:00:00", CWTimebase::fps2997DF, kMTCSourceFullFrame));
  EXPECT_EQ(state().mismatchedTimebase, "29.970 DF");
  scheduler->advance(10s);  // the clock stands and goes stale: the rates still differ
  EXPECT_EQ(state().mismatchedTimebase, "29.970 DF");

  // The workstation switched to the page's rate.
  follow(position("01:00:00:00", CWTimebase::fps25, kMTCSourceFullFrame));
  EXPECT_EQ(state().mismatchedTimebase, "");

  // The same configuration again changes nothing; another one starts over.
  follow(position("01:00:00:00", CWTimebase::fps30));
  // Equal in mode, client, session and rate to the one startIn() delivered, so the mismatch stays;
  // the next one differs in its rate and clears it.
  deliver(configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps25)));
  EXPECT_EQ(state().mismatchedTimebase, "30.000 NDF");
  deliver(configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps24)));
  EXPECT_EQ(state().mismatchedTimebase, "");
  follow(position("01:00:00:00", CWTimebase::fps30));
  deliver(configure("off"));
  EXPECT_EQ(state().mismatchedTimebase, "");
  // With sync off the rate is not checked.
  follow(position("01:00:00:00", CWTimebase::fps30));
  EXPECT_EQ(state().mismatchedTimebase, "");
}

TEST_F(ClockTest, InputOlderThanTheLastAcceptedIsDropped) {
  startIn("protools-master");
  clock.advance(10ms);
  // One nanosecond older than the position that follows, the smallest step back the stamps allow.
  const std::uint64_t earlier = clock.uptimeNs() - 1;
  follow(position("01:00:00:00"));
  takeEvents();
  const BridgePublishedState before = state();

  follow(position("05:00:00:00", CWTimebase::fps24, kMTCSourceQuarterFrame, earlier));
  follow(command(MMCAction::stop, earlier));
  EXPECT_THAT(takeEvents(), IsEmpty());
  BridgePublishedState expected = before;
  // The late position is still counted as received, while the late MMC stop leaves no trace.
  // Comparing the whole state shows that nothing else moved.
  expected.mtcMessagesReceived += 1;
  EXPECT_EQ(state(), expected);

  // MMC moves the input time on, so older MTC is dropped after it.
  clock.advance(10ms);
  follow(command(MMCAction::recordExit));
  takeEvents();
  // Stamped 5 ms ago: newer than the last accepted position, 10 ms ago, but older than the MMC
  // command. It is the command's time that makes it too old.
  follow(position("05:00:00:00", CWTimebase::fps24, kMTCSourceQuarterFrame,
                  clock.uptimeNs() - 5'000'000));
  EXPECT_EQ(state().currentTimecode, "01:00:00:00");
  EXPECT_EQ(model->lastMTCUptime(), clock.uptimeNs() - 10'000'000) << "untouched by MMC";
}

// One MMC command in a mode with a running clock, and its outcome.
struct MmcCase {
  // Also becomes the test name's suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* mode;
  MMCAction action;
  // Whether an mmc event goes out. Like stopsClock, it is read for protools-master alone; in the
  // other modes the test expects no event and an unchanged state.
  bool reported;
  // Whether the clock counts as stopped after the command, which also decides if the watchdog may
  // still fire.
  bool stopsClock;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MmcCase. Failures then show the name instead of raw bytes.
void PrintTo(const MmcCase& c, std::ostream* os) {
  *os << c.name;
}

class MmcTest : public ClockTest, public ::testing::WithParamInterface<MmcCase> {};

TEST_P(MmcTest, FollowsTheRulesOfTheMode) {
  const MmcCase& c = GetParam();
  startIn(c.mode);
  follow(position("01:00:00:00"));
  const BridgePublishedState before = state();
  takeEvents();

  // The clock has not moved since the position, so both carry the same uptime. Equal stamps are
  // accepted; an older one would be dropped.
  follow(command(c.action));
  const auto events = takeEvents();
  if (std::string(c.mode) != "protools-master") {
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(state(), before) << "ignored without a trace";
    return;
  }
  // Set for commands that are not reported too, such as play and record strobe.
  EXPECT_EQ(state().lastMMC, std::string("RX ") + toString(c.action));
  EXPECT_EQ(state().mtcRunning, !c.stopsClock);
  if (!c.reported) {
    EXPECT_THAT(events, IsEmpty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mmc");
  EXPECT_EQ(events[0].action, toString(c.action));
  EXPECT_EQ(events[0].running, !c.stopsClock);
  EXPECT_EQ(events[0].source, "mmc");
  EXPECT_EQ(events[0].timecode, std::nullopt);
  EXPECT_EQ(events[0].timestampMs, clock.wallMs());
  // No further positions arrive. After stop or pause there is nothing left to time out, but record
  // exit leaves the clock running, so the watchdog reports its one stop.
  scheduler->advance(1s);
  EXPECT_EQ(eventsOfType("mtc-stop").size(), c.stopsClock ? 0u : 1u);
}

const MmcCase kMmcCases[] = {
    {"stop", "protools-master", MMCAction::stop, true, true},
    {"pause", "protools-master", MMCAction::pause, true, true},
    {"play", "protools-master", MMCAction::play, false, false},
    {"record_strobe", "protools-master", MMCAction::recordStrobe, false, false},
    {"record_exit", "protools-master", MMCAction::recordExit, true, false},
    {"stop_as_cuewright_master", "cuewright-master", MMCAction::stop, false, false},
    {"play_as_cuewright_master", "cuewright-master", MMCAction::play, false, false},
    {"stop_when_off", "off", MMCAction::stop, false, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, MmcTest, ::testing::ValuesIn(kMmcCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The locate at the configured rate is reported, moves the shown timecode and stops the clock. The
// one at 25 fps changes neither the timecode nor the last MMC text.
TEST_F(ClockTest, AnMmcLocateMovesTheShownTimecodeAtTheConfiguredRateOnly) {
  startIn("protools-master", CWTimebase::fps2997DF);
  follow(position("01:00:00;00", CWTimebase::fps2997DF));
  takeEvents();

  // Through the real ports, so the target is decoded with the rate hint.
  mmcLocateIn(tc("00:59:58;02", CWTimebase::fps2997DF), CWTimebase::fps2997DF);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "locate");
  EXPECT_EQ(events[0].timecode, "00:59:58;02");
  EXPECT_EQ(state().currentTimecode, "00:59:58;02");
  EXPECT_EQ(state().lastMMC, "RX locate");
  EXPECT_FALSE(state().mtcRunning);

  // A locate at another rate is ignored past the input time.
  ReceivedMMC other = command(MMCAction::locate);
  other.command.timecode = tc("00:00:10:00", CWTimebase::fps25);
  other.command.timebase = CWTimebase::fps25;
  follow(other);
  EXPECT_THAT(takeEvents(), IsEmpty());
  EXPECT_EQ(state().currentTimecode, "00:59:58;02");
  EXPECT_EQ(state().lastMMC, "RX locate");
  EXPECT_EQ(model->lastInputUptime(), clock.uptimeNs());
}

// ---- The locate round trip ---------------------------------------------------------

class RoundTripTest : public ClockTest {
 protected:
  // The round trip is measured from the bridge's own locate to the position that answers it, so
  // these tests start as cuewright-master, at 24 fps.
  void SetUp() override { startIn("cuewright-master"); }
};

TEST_F(RoundTripTest, TheFirstMatchingPositionAfterTheLocateSetsIt) {
  deliver(transport("locate", "01:00:00:00", 1));
  takeEvents();
  // The clock has not moved since the delivery, so this is the time the locate went out.
  const std::uint64_t sent = clock.uptimeNs();

  // Before the send, or at another time: no measurement.
  follow(position("01:00:00:00", CWTimebase::fps24, kMTCSourceFullFrame, sent - 1));
  clock.advance(3ms);
  // Accepted as a position, but one frame short of the target, so the measurement goes on waiting.
  follow(position("00:59:59:23", CWTimebase::fps24, kMTCSourceFullFrame));
  EXPECT_EQ(state().locateRoundTripMs, std::nullopt);

  clock.advance(4'500us);
  follow(position("01:00:00:00", CWTimebase::fps24, kMTCSourceFullFrame));
  ASSERT_TRUE(state().locateRoundTripMs);
  // 3 ms before the wrong position plus 4.5 ms after it.
  EXPECT_DOUBLE_EQ(*state().locateRoundTripMs, 7.5);

  // Only the first.
  clock.advance(20ms);
  follow(position("01:00:00:00"));
  EXPECT_DOUBLE_EQ(*state().locateRoundTripMs, 7.5);
}

TEST_F(RoundTripTest, AQuarterFramePositionCountsToo) {
  // A stop with a timecode is measured like a locate, against the position it names.
  deliver(transport("stop", "02:00:00:00", 1));
  clock.advance(12ms);
  follow(position("02:00:00:00"));
  ASSERT_TRUE(state().locateRoundTripMs);
  EXPECT_DOUBLE_EQ(*state().locateRoundTripMs, 12.0);
}

TEST_F(RoundTripTest, ThePlayStepsResultCarriesIt) {
  deliver(transport("play", "01:00:00:00", 1));
  clock.advance(6ms);
  // Through the real ports: a full frame at the located time.
  fullFrame(tc("01:00:00:00"));
  scheduler->advance(100ms);
  std::vector<std::optional<double>> carried;
  for (const auto& event : takeEvents()) {
    if (event.type == "command-result") carried.push_back(event.roundTripMs);
  }
  // The first two results carry no value; the third, which belongs to the Play step, comes after
  // the full frame and carries its 6 ms.
  EXPECT_THAT(carried, ElementsAre(std::nullopt, std::nullopt, 6.0));
}

TEST_F(RoundTripTest, TheNextAcceptedCommandResetsItAndARefusedOneDoesNot) {
  deliver(transport("locate", "01:00:00:00", 1));
  clock.advance(5ms);
  follow(position("01:00:00:00", CWTimebase::fps24, kMTCSourceFullFrame));
  ASSERT_TRUE(state().locateRoundTripMs);

  // Hour 25 is out of range. The refusal comes before the reset, so the earlier measurement
  // survives.
  deliver(transport("locate", "25:00:00:00", 2));  // refused for its timecode
  EXPECT_TRUE(state().locateRoundTripMs);

  takeEvents();
  deliver(transport("record-stop", "01:00:00:00", 3));
  const auto events = takeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].phase, "received");
  // The received result is already without the old value, so the reset happens before that event
  // is made.
  EXPECT_EQ(events[0].roundTripMs, std::nullopt);
  EXPECT_EQ(state().locateRoundTripMs, std::nullopt);
  // The earlier locate's position no longer answers anything.
  follow(position("01:00:00:00", CWTimebase::fps24, kMTCSourceFullFrame));
  // The record-stop named this same timecode, so the check also shows that a record-stop starts no
  // measurement of its own.
  EXPECT_EQ(state().locateRoundTripMs, std::nullopt);
}

TEST_F(RoundTripTest, ALocateThatDidNotGoOutMeasuresNothing) {
  // Makes the next emit fail, so the locate is not sent and the matching position 5 ms later has
  // nothing to answer.
  ports.backend->failNext(RecordingMidiBackend::Step::emit, -50);
  deliver(transport("locate", "01:00:00:00", 1));
  clock.advance(5ms);
  follow(position("01:00:00:00", CWTimebase::fps24, kMTCSourceFullFrame));
  EXPECT_EQ(state().locateRoundTripMs, std::nullopt);
}

TEST_F(RoundTripTest, AResetDropsTheWaitingMeasurement) {
  deliver(transport("locate", "01:00:00:00", 1));
  deliver(configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps25)));
  clock.advance(5ms);
  // Sent at the new rate, so it is not refused as a mismatch; what is missing is the measurement
  // that the configuration dropped.
  follow(position("01:00:00:00", CWTimebase::fps25, kMTCSourceFullFrame));
  EXPECT_EQ(state().locateRoundTripMs, std::nullopt);
}

}  // namespace
}  // namespace cuewright::testing
