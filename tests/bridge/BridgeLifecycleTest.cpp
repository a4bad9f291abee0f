// The controller's start-up, heartbeat, detection, event template, status
// event, delivery accounting, URL operations and destruction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "TemporaryDirectory.h"
#include "WorkstationTest.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The message of a status event is the published statusText with the version put in front, so the
// text checked on state() elsewhere lacks the "Bridge 1.0.0" part. The version is spelled out here
// and must follow a change of the bridge's version.
constexpr const char* kRefreshedStatus =
    "Bridge 1.0.0 \u00B7 Connections refreshed \u00B7 PT MTC return required in both modes";

// Compares the whole published state with a default one after a start without ports or permission.
// A field that the start changes without being listed in expected makes the test fail.
TEST_F(BridgeTest, PublishedFieldsStartFromTheirInitialValues) {
  accessibility.trusted = false;
  ports.refusal = MidiError{.code = 17, .description = "no server"};
  start();
  BridgePublishedState expected;
  expected.statusText = "MIDI error: no server";
  expected.recordShortcutReady = false;
  // The start-up status has been handed to the platform double, but its completion has not been
  // called, so there is no delivery outcome to report yet.
  expected.safariDeliveryError = std::nullopt;
  EXPECT_EQ(state(), expected);
  // The defaults are also checked as literals, because the comparison above would follow a changed
  // default without failing.
  EXPECT_EQ(state().mode, "off");
  EXPECT_EQ(state().lastMMC, "\u2014");
  EXPECT_EQ(state().detectedTimebase, "Waiting for TC\u2026");
  EXPECT_EQ(model->configuredTimebase(), CWTimebase::fps24);
  EXPECT_EQ(model->lastSequence(), -1);
  EXPECT_FALSE(model->activeClientId());
  EXPECT_THAT(model->trace(), IsEmpty());
}

// Compares the complete event, so a field left unset in expected must also be absent from the
// event that was sent.
TEST_F(BridgeTest, FirstStatusEventCarriesTheRefreshedTextAndTheTemplate) {
  start();
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  const BridgeEvent& status = events[0];

  BridgeEvent expected("status");
  expected.connected = true;
  expected.running = false;
  expected.source = "off";
  expected.deviceId = 127;
  // The virtual clock has not moved since the start, so the event's time can be compared exactly.
  expected.timestampMs = clock.wallMs();
  expected.message = kRefreshedStatus;
  expected.protocolVersion = 2;
  expected.phase = "Idle";
  expected.requestedTimecode = "\u2014";
  expected.observedTimecode = "--:--:--:--";
  expected.eventSequence = 1;
  expected.bridgeInstanceId = model->dispatcher()->instanceId();
  expected.timebase = payload(CWTimebase::fps24);
  expected.bridgeVersion = "1.0.0";
  expected.extensionBundleIdentifier = config::kExtensionBundleId;
  EXPECT_EQ(status, expected);  // no timecode while it reads "--", no ok, no requestId
  EXPECT_TRUE(state().bridgeReady);
}

TEST_F(BridgeTest, WithoutMidiPortsStatusGoesOutEveryTwoSecondsDisconnected) {
  ports.refusal = MidiError{.code = 17, .description = "MIDI system error 17: no JACK server"};
  start();
  EXPECT_FALSE(state().bridgeReady);
  EXPECT_EQ(state().statusText, "MIDI error: MIDI system error 17: no JACK server");
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "Bridge 1.0.0 \u00B7 MIDI error: MIDI system error 17: no JACK server");

  // Stops one millisecond short of the first tick, which shows that refused ports cause no extra
  // status in between.
  scheduler->advance(1999ms);
  EXPECT_THAT(takeEvents(), IsEmpty());
  for (int tick = 0; tick < 3; ++tick) {
    // The first step adds the millisecond still missing, so the ticks fall at 2000, 4000 and 6000
    // ms after the start.
    scheduler->advance(tick == 0 ? 1ms : 2000ms);
    events = takeEvents();
    ASSERT_EQ(events.size(), 1u) << "tick " << tick;
    EXPECT_EQ(events[0].type, "status");
    EXPECT_EQ(events[0].connected, false);
    // The device id is left out while there are no ports, whereas a connected bridge reports 127.
    EXPECT_FALSE(events[0].deviceId.has_value());
  }
  EXPECT_FALSE(model->midi());
}

// The ports are refused at the start and at the 2000 ms tick, then allowed for the tick at 4000
// ms. The heartbeat must create them by itself, with no command or refresh in between.
TEST_F(BridgeTest, HeartbeatPicksUpAMidiSystemThatStartsLater) {
  ports.refusal = MidiError{.code = 17, .description = "no server"};
  start();
  deliver(configure("protools-master"));  // a status text of its own, kept by failed retries
  takeEvents();
  scheduler->advance(2000ms);
  EXPECT_EQ(state().statusText,
            "protools-master \u00B7 clock from Pro Tools \u00B7 waiting for MTC");
  EXPECT_EQ(takeEvents().at(0).connected, false);

  ports.refusal.reset();
  scheduler->advance(2000ms);
  EXPECT_TRUE(state().bridgeReady);
  // A retry that succeeds does replace the status text, unlike the failed one above.
  EXPECT_EQ(state().statusText,
            "Connections refreshed \u00B7 PT MTC return required in both modes");
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].connected, true);
  EXPECT_EQ(events[0].deviceId, 127);
  ASSERT_TRUE(model->midi());
  // Ports created late must still receive the timebase configured before they existed, here 24
  // fps.
  EXPECT_EQ(model->midi()->timebaseHint(), CWTimebase::fps24);
  EXPECT_TRUE(ports.loopback->hasEndpoint(kMidiSourceName));

  // The count is taken after the successful attempt, so one more tick must leave it unchanged.
  const int attempts = ports.attempts;
  scheduler->advance(2000ms);
  EXPECT_EQ(ports.attempts, attempts) << "working ports are never re-created";
}

TEST_F(BridgeTest, PortsWhoseMidiSystemWentAwayAreReplaced) {
  start();
  takeEvents();
  ports.lostPorts = true;
  // The refusal is set together with the loss, so the same tick drops the old ports and fails to
  // create new ones. Without it the loss would be repaired before the checks below could see it.
  ports.refusal = MidiError{.code = 17, .description = "no server"};
  scheduler->advance(2000ms);
  EXPECT_FALSE(model->midi());
  EXPECT_FALSE(state().bridgeReady);
  EXPECT_EQ(state().statusText, "MIDI error: no server");
  EXPECT_EQ(takeEvents().at(0).connected, false);

  ports.lostPorts = false;
  ports.refusal.reset();
  scheduler->advance(2000ms);
  ASSERT_TRUE(model->midi());
  // One attempt at the start, one refused at 2000 ms and one successful at 4000 ms make three.
  EXPECT_EQ(ports.attempts, 3);
  EXPECT_TRUE(state().bridgeReady);
}

TEST_F(BridgeTest, RefreshRereadsThePermissionAndSendsStatusWithoutRecreatingPorts) {
  start();
  takeEvents();
  // Kept to compare identity: the same ports object must still be in place after the refresh.
  const auto ports0 = model->midi();
  // The permission changes without any signal to the controller, so the false read below can come
  // only from refresh asking again.
  accessibility.trusted = false;
  model->refresh();
  EXPECT_FALSE(state().recordShortcutReady);
  EXPECT_EQ(model->midi(), ports0);
  EXPECT_THAT(takeEventTypes(), ElementsAre("status"));
}

TEST_F(BridgeTest, HeartbeatTicksEveryTwoSecondsAfterThePreviousTick) {
  start();
  takeEvents();
  for (int i = 1; i <= 5; ++i) {
    // Each round covers 1999 + 1 = 2000 ms exactly. A heartbeat that slipped by a single
    // millisecond per tick would miss the second check in the first round already.
    scheduler->advance(1999ms);
    EXPECT_THAT(takeEvents(), IsEmpty()) << "before tick " << i;
    scheduler->advance(1ms);
    EXPECT_THAT(takeEventTypes(), ElementsAre("status")) << "tick " << i;
  }
}

// A relay that connects after the start-up status (a bridge restarted under
// a running browser) would otherwise hear nothing until the next tick.
TEST_F(BridgeTest, AReceiverOfTheExtensionThatJoinsGetsTheStatusAtOnce) {
  start();
  // Joining in the middle of an interval separates the status sent for the receiver from the one
  // the heartbeat sends.
  scheduler->advance(500ms);
  takeEvents();
  dispatch->receiverJoins(config::kExtensionBundleId);
  scheduler->runPending();
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "status");
  EXPECT_EQ(events[0].requestId, std::nullopt);
  EXPECT_EQ(events[0].eventSequence, 2);  // the first tick has not come
  // Another extension's receiver must not trigger a status, so the identifier is compared and not
  // just the fact of joining.
  dispatch->receiverJoins("org.example.Other.Extension");
  scheduler->runPending();
  EXPECT_THAT(takeEvents(), IsEmpty());
  // The heartbeat keeps its own time.
  scheduler->advance(1499ms);
  EXPECT_THAT(takeEvents(), IsEmpty());
  // 500 + 1499 + 1 = 2000 ms since the start, so the additional status did not restart the
  // interval.
  scheduler->advance(1ms);
  EXPECT_THAT(takeEventTypes(), ElementsAre("status"));
}

// Runs on the real file queue. FileQueue sets the virtual clock a second ahead of the real one, so
// the files written here are dated before the controller's start.
TEST_F(BridgeTest, QueueFilesPresentBeforeStartAreNeverExecuted) {
  FileQueue queued(clock);
  const CommandQueueContext& writer = queued.writer;
  ASSERT_TRUE(enqueueCommand(toJson(configure("cuewright-master")), writer));
  ASSERT_TRUE(enqueueCommand(toJson(configure("protools-master")), writer));

  // Calls create directly because start() would put the controller on the in-memory queue.
  model = BridgeModel::create(services(&queued.files));
  scheduler->runPending();
  // An empty folder shows that the old files were removed, not merely passed over. The tick that
  // follows gives a leftover command its chance to run.
  EXPECT_TRUE(std::filesystem::is_empty(queued.folder()));
  scheduler->advance(2000ms);
  EXPECT_EQ(state().mode, "off");
  EXPECT_EQ(state().webCommandsReceived, 0);

  // A command written after start is taken.
  clock.setWallMs(SystemClock::instance().wallMs() + 1000);
  // The advance above moved the virtual clock but not the real one the writer uses, so the two
  // were first brought back to one second apart.
  ASSERT_TRUE(enqueueCommand(toJson(configure("protools-master")), writer));
  wakeUp.post();
  scheduler->runPending();
  EXPECT_EQ(state().mode, "protools-master");
  // The controller works on queued.files, a local that is gone when this test body returns, while
  // model belongs to the fixture and lives longer. It must therefore be destroyed here.
  model.reset();
}

TEST_F(BridgeTest, QueuedCommandsPresentBeforeStartArePurgedFirst) {
  queue.add(configure("cuewright-master"));
  // Puts the queued command strictly before the controller's start, not in the same millisecond.
  clock.advance(1ms);
  start();
  EXPECT_THAT(queue.entries, IsEmpty());
  EXPECT_EQ(state().webCommandsReceived, 0);
}

TEST_F(BridgeTest, WakeUpDrainsAtOnceAndTheHeartbeatCatchesALostOne) {
  start();
  EXPECT_EQ(wakeUp.observers(), 1u);
  takeEvents();

  deliver(configure("protools-master"));
  EXPECT_THAT(takeEventTypes(), ElementsAre("configured", "status"));

  queue.add(configure("off"));  // no wake-up
  // Running the pending work without a wake-up must leave the command where it is, so the mode is
  // still the old one.
  scheduler->runPending();
  EXPECT_EQ(state().mode, "protools-master");
  scheduler->advance(2000ms);
  EXPECT_EQ(state().mode, "off");
  // The first two events answer the command and the last is the tick's own status. Their order
  // shows that the heartbeat drains the queue before it reports.
  EXPECT_THAT(takeEventTypes(), ElementsAre("configured", "status", "status"));
}

TEST_F(BridgeTest, WithoutAWakeUpTheHeartbeatStillDrains) {
  // Makes the wake-up registration fail. The start must go on regardless and keep the error for
  // wakeUpError.
  wakeUp.refuse = Error{.message = "cannot bind the wake-up socket: Permission denied"};
  start();
  ASSERT_TRUE(model->wakeUpError());
  EXPECT_EQ(model->wakeUpError()->message, "cannot bind the wake-up socket: Permission denied");
  // Added straight to the queue without a wake-up, so the tick is the one thing that can pick it
  // up.
  queue.add(configure("protools-master"));
  scheduler->advance(2000ms);
  EXPECT_EQ(state().mode, "protools-master");
}

// A drain that ran until the queue was empty would loop for ever on this entry. Reaching the end
// of the test is the main check.
TEST_F(BridgeTest, DrainEndsWhenAStepTakesNothing) {
  start();
  queue.addUndecodable(/*stuck=*/true);  // listed, never handed out, never removed
  wakeUp.post();
  scheduler->runPending();
  // The tick drains once more, so the stuck entry must not hold up the heartbeat either.
  scheduler->advance(2000ms);
  EXPECT_EQ(state().webCommandsReceived, 0);
}

TEST_F(BridgeTest, DrainEndsWhenTheSameCommandComesBack) {
  start();
  queue.add(configure("protools-master"));
  queue.entries.front().stuck = true;  // a file that cannot be deleted
  wakeUp.post();
  scheduler->runPending();
  // The command is counted when first taken and again when it comes back, and that second sight
  // ends the drain. A higher count would mean that it went on.
  EXPECT_EQ(state().webCommandsReceived, 2);
}

TEST_F(BridgeTest, PageWindowClosesEightSecondsAfterTheLastCommand) {
  struct Case {
    std::int64_t tickAfterMs;
    bool connected;
  };
  // The edge is exclusive: a tick 7999 ms after the command still finds the page connected, and
  // one at 8000 ms does not.
  for (const Case c : {Case{7999, true}, Case{8000, false}}) {
    SCOPED_TRACE(c.tickAfterMs);
    // Assigning in start() would create the second controller while the first was still alive and
    // observing the same doubles.
    model.reset();
    start();
    // Goes half way into the heartbeat's interval, which places the next tick exactly 1000 ms
    // after the command.
    scheduler->advance(1000ms);
    deliver(configure("off", std::nullopt));  // any command renews the window
    const std::int64_t taken = clock.wallMs();
    EXPECT_EQ(model->lastWebCommandAt(), taken);
    EXPECT_TRUE(state().safariConnected);
    // The next tick is 1000 ms away on the monotonic clock.
    clock.setWallMs(taken + c.tickAfterMs - 1000);
    // Advancing moves the wall clock as well. For the first case it was set to taken + 6999, and
    // these 1000 ms bring the tick to taken + 7999.
    scheduler->advance(1000ms);
    EXPECT_EQ(clock.wallMs(), taken + c.tickAfterMs);
    EXPECT_EQ(state().safariConnected, c.connected);
  }
}

// Times are in nanoseconds, so the limit is 1'500'000'000. An age of 1'499'999'999 is fresh and
// the limit itself is not.
TEST(TimecodeFreshness, HoldsForLessThanOneAndAHalfSeconds) {
  constexpr std::uint64_t u = 5'000'000'000;
  struct Case {
    std::uint64_t last, now;
    bool fresh;
  };
  // The limit applies in both directions, so a stamp 1.5 seconds ahead of now is refused too. The
  // values are unsigned, and a plain now - last would wrap to a huge number for a stamp slightly
  // ahead. A last of 0 stands for no timecode received and is not fresh even one nanosecond later.
  for (const Case c : {Case{u, u + 1'499'000'000, true}, Case{u, u + 1'499'999'999, true},
                       Case{u, u + 1'500'000'000, false}, Case{u, u, true},
                       // Stamped at its JACK frame, up to a period after it is handled.
                       Case{u, u - 1, true}, Case{u, u - 21'333'333, true},
                       Case{u, u - 1'500'000'000, false}, Case{0, 1, false}}) {
    EXPECT_EQ(isTimecodeFresh(c.last, c.now), c.fresh) << c.last << " " << c.now;
  }
}

// The identifier is matched without regard to case, but the name must match exactly, including
// blanks.
TEST_F(BridgeTest, FindsProToolsByLowerCasedIdentifierOrExactName) {
  using App = RunningApplication;
  struct Case {
    const char* name;
    std::vector<App> running;
    std::optional<pid_t> found;
  };
  // In the last case process 20 matches by name and process 21 by identifier. The answer is 20,
  // because both criteria are tried on one application before the next. A search through the
  // identifiers first would give 21.
  const std::vector<Case> cases = {
      {"identifier", {{"com.avid.protools", "Anything", 10}}, 10},
      {"identifier in capitals", {{"COM.AVID.PROTOOLS", std::nullopt, 11}}, 11},
      {"exact name, no identifier", {{std::nullopt, "Pro Tools", 12}}, 12},
      {"name in lower case", {{"org.other", "pro tools", 13}}, std::nullopt},
      {"name with a trailing blank", {{std::nullopt, "Pro Tools ", 14}}, std::nullopt},
      {"nothing running", {}, std::nullopt},
      {"first in system order, both criteria per application",
       {{std::nullopt, "bash", 1}, {"org.x", "Pro Tools", 20}, {"com.avid.protools", "", 21}},
       20},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applications.applications = c.running;
    const auto found = model->findProTools();
    EXPECT_EQ(found ? std::optional<pid_t>(found->processIdentifier) : std::nullopt, c.found);
    // Updates the published flag directly, without waiting for a tick. The cases run on one
    // controller, so the flag must also fall back to false after a match.
    model->updateDetection();
    EXPECT_EQ(state().proToolsDetected, c.found.has_value());
  }
}

TEST_F(BridgeTest, HeartbeatUpdatesDetection) {
  start();
  applications.applications = {{std::nullopt, "Pro Tools", 42}};
  scheduler->advance(2000ms);
  EXPECT_TRUE(state().proToolsDetected);
  // The second half checks the way back: the flag must clear once the application has gone.
  applications.applications.clear();
  scheduler->advance(2000ms);
  EXPECT_FALSE(state().proToolsDetected);
}

TEST_F(BridgeTest, HandshakesAreAnsweredWithStatusAndTheirMetadataChecked) {
  // Makes client-A the active client, so the handshakes from tab-B below come from someone else
  // and the two identities can be told apart in the reply.
  startAsMaster();
  struct Case {
    const char* name;
    std::optional<std::int64_t> protocolVersion;
    std::optional<std::string> clientId;
    std::optional<std::string> requestId;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"complete", 2, "tab-B", "r1", true},
      {"empty requestId", 2, "tab-B", "", false},
      {"no requestId", 2, "tab-B", std::nullopt, false},
      {"empty clientId", 2, "", "r2", false},
      {"no clientId", 2, std::nullopt, "r3", false},
      {"protocol 1", 1, "tab-B", "r4", false},
      {"no protocol", std::nullopt, "tab-B", "r5", false},
  };
  // Both command types go through the same table, since they follow the same rules and get the
  // same reply.
  for (const char* type : {"hello", "status-request"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.name);
      BridgeCommand command;
      command.type = type;
      command.protocolVersion = c.protocolVersion;
      command.clientId = c.clientId;
      command.requestId = c.requestId;
      deliver(command);
      const auto events = takeEvents();
      // An incomplete handshake still gets exactly one status, with ok set to false, so the asker
      // learns what is wrong.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "status");
      EXPECT_EQ(events[0].ok, c.ok);
      // The request and client ids are echoed as they came, even when empty or absent, so a
      // rejected asker can still match the reply.
      EXPECT_EQ(events[0].requestId, c.requestId);
      EXPECT_EQ(events[0].replyToClientId, c.clientId);
      EXPECT_EQ(events[0].message,
                c.ok ? "Bridge 1.0.0 \u00B7 cuewright-master \u00B7 clock from Pro Tools \u00B7 "
                       "waiting for MTC"
                     : "Missing handshake metadata. Update CW and the browser extension "
                       "to Bridge 1.0.0.");
      // The template's active client and session, not the asker's.
      EXPECT_EQ(events[0].clientId, kClientA);
      EXPECT_EQ(events[0].sessionId, kSessionS);
    }
  }
  // Handshakes are left out of commandsReceived, and so is the configure command sent by
  // startAsMaster.
  EXPECT_EQ(state().commandsReceived, 0);
  // One configure from startAsMaster plus two types times seven cases makes 15.
  EXPECT_EQ(state().webCommandsReceived, 1 + 2 * static_cast<std::int64_t>(cases.size()));
}

TEST_F(BridgeTest, DeliveryAccountingKeepsTheLastOutcome) {
  start();
  // Fails the delivery of the start-up status. A failed delivery sets the error and does not count
  // as sent.
  completeDeliveries("Broken pipe");
  EXPECT_EQ(state().safariDeliveryError, "Browser return channel: Broken pipe");
  EXPECT_EQ(state().safariEventsSent, 0);

  model->sendStatus();
  completeDeliveries();
  EXPECT_FALSE(state().safariDeliveryError.has_value());
  // The success clears the earlier error, and the count is 1, not 2, because the failed event is
  // not added afterwards.
  EXPECT_EQ(state().safariEventsSent, 1);
}

TEST_F(BridgeTest, WithoutAnExtensionEveryEventReportsNoTarget) {
  // The fixture embeds one extension when it is constructed, so the catalogue has to be emptied
  // before the start.
  catalogue.entries.clear();
  start();
  EXPECT_EQ(state().safariDeliveryError,
            "No unique embedded browser extension found. Check the bridge's PlugIns folder.");
  scheduler->advance(2000ms);
  // The sequence is still 0 after the start-up status and a tick: an event without a target uses
  // up no number.
  EXPECT_EQ(model->dispatcher()->eventSequence(), 0);
  EXPECT_EQ(state().safariEventsSent, 0);
}

TEST_F(BridgeTest, ObserversHearEveryChangeAndOnlyChanges) {
  start();
  std::vector<BridgeField> heard;
  auto handle = model->observe([&](BridgeField field) { heard.push_back(field); });
  // The refresh does send a status event, but with the permission and ports unchanged no published
  // field takes a new value, so observers hear nothing.
  model->refresh();  // nothing changes
  EXPECT_THAT(heard, IsEmpty());

  deliver(configure("protools-master"));
  // The order is part of the check. The page link and the command count are announced before the
  // fields the command itself changes, so the command is recorded first and carried out after.
  EXPECT_THAT(heard, ElementsAre(BridgeField::safariConnected, BridgeField::webCommandsReceived,
                                 BridgeField::mode, BridgeField::detectedTimebase,
                                 BridgeField::statusText));
  EXPECT_STREQ(fieldName(BridgeField::detectedTimebase), "detectedTimebase");
  EXPECT_STREQ(fieldName(BridgeField::safariDeliveryError), "safariDeliveryError");

  // Releasing the handle ends the observation. The command below changes the mode back to "off",
  // which the observer would otherwise hear.
  handle.reset();
  heard.clear();
  deliver(configure("off"));
  EXPECT_THAT(heard, IsEmpty());
}

// The published fields that differ between two states.
std::vector<BridgeField> changedFields(const BridgePublishedState& before,
                                       const BridgePublishedState& after) {
  std::vector<BridgeField> changed;
// The field list expands this macro once for each published field, so a field added to the list is
// compared without a change here. The type and the initial value are not needed.
#define CUEWRIGHT_FIELD_CHANGED(type, name, initial) \
  if (before.name != after.name) changed.push_back(BridgeField::name);
  CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_CHANGED)
#undef CUEWRIGHT_FIELD_CHANGED
  return changed;
}

// Drives the controller through permission, configuration, playback, recording and delivery while
// comparing the state at each announcement with the previous one.
TEST_F(WorkstationTest, EveryAnnouncementNamesTheOneFieldThatChanged) {
  // Starts without the permission so that granting it below is a change that must be announced.
  accessibility.trusted = false;
  start();
  BridgePublishedState seen = state();
  std::vector<BridgeField> heard;
  auto handle = model->observe([&](BridgeField field) {
    // Exactly one field may differ from the last seen state, and it must be the announced one.
    // This fails if a field is announced before it is written, or if two are written before the
    // first is announced.
    EXPECT_THAT(changedFields(seen, state()), ElementsAre(field)) << fieldName(field);
    heard.push_back(field);
    // Brings the comparison up to date. Without it the next announcement would show this field as
    // changed again.
    seen = state();
  });

  accessibility.trusted = true;
  model->refresh();
  deliver(configure("cuewright-master"));
  deliver(transport("play", "01:00:00:00", 1));
  scheduler->advance(100ms);
  quarterFrames(tc("01:00:00:00"));
  scheduler->advance(600ms);  // the clock stops
  deliver(transport("record-start", "01:00:00:00", 2));
  scheduler->advance(400ms);
  deliver(transport("record-stop", "01:00:00:00", 3));
  completeDeliveries("the page is gone");
  completeDeliveries();
  scheduler->advance(10s);  // the page link lapses
  EXPECT_EQ(seen, state()) << "a change went unannounced";

  // Most fields are written on this path; each was heard under its own name.
  std::set<BridgeField> distinct(heard.begin(), heard.end());
  // Guards the test itself: if the path above stopped reaching most of the controller, the checks
  // in the observer would pass without having seen much.
  EXPECT_GE(distinct.size(), 15u);
  std::set<std::string> names;
  // Walks the fields by number from 0, which relies on BridgeField being numbered without gaps up
  // to kBridgeFieldCount.
  for (int i = 0; i < kBridgeFieldCount; ++i) names.insert(fieldName(static_cast<BridgeField>(i)));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kBridgeFieldCount));
  // One field named "unknown" would still be a distinct name and keep the size right, so that text
  // is ruled out separately.
  EXPECT_FALSE(names.contains("unknown"));
}

TEST_F(BridgeTest, OpeningTheSettingsOpensTheirUrlThenRefreshes) {
  start();
  takeEvents();
  // Withdrawn before the call, so the changed flag below shows that the permission was read again.
  accessibility.trusted = false;
  model->openAccessibilitySettings();
  EXPECT_THAT(urls.opened, ElementsAre("x-apple.systempreferences:com.apple.preference.security?"
                                       "Privacy_Accessibility"));
  EXPECT_FALSE(state().recordShortcutReady);
  EXPECT_THAT(takeEventTypes(), ElementsAre("status"));

  model->openWebApplication();
  EXPECT_EQ(urls.opened.back(), "https://cuewright.example/");
  // Opening the web application does not refresh, so no status follows.
  EXPECT_THAT(takeEvents(), IsEmpty());
}

TEST_F(BridgeTest, UrlsThatDoNotFormAreNotOpened) {
  // Takes the usual services and replaces the two addresses. A settings value of nullopt stands
  // for a platform without such a page.
  auto withUrls = [&](std::string home, std::optional<std::string> settings) {
    BridgeServices s = services();
    s.homeUrl = std::move(home);
    s.accessibilitySettingsUrl = std::move(settings);
    return s;
  };
  model = BridgeModel::create(withUrls("not a url", std::nullopt));
  model->openWebApplication();
  model->openAccessibilitySettings();
  EXPECT_THAT(urls.opened, IsEmpty());
  // One status comes from the start and one from openAccessibilitySettings, which refreshes even
  // when it has nothing to open.
  EXPECT_EQ(takeEventTypes(), (std::vector<std::string>{"status", "status"}));  // refresh ran
}

TEST(FormsUrl, NeedsASchemeAndNoBlanks) {
  // The last entry shows that digits aside, a scheme may hold plus, minus and dot after its first
  // letter.
  for (const char* good : {"https://cuewright.com/", "x-apple.systempreferences:com.apple",
                           "mailto:a@b", "a+b-c.d:x"}) {
    EXPECT_TRUE(formsUrl(good)) << good;
  }
  // These fail for different reasons: no scheme, an empty one, a leading digit, a blank or line
  // break before or after the colon, and an underscore in the scheme.
  for (const char* bad : {"", "cuewright.com", ":x", "1http://x", "http ://x", "https://a b",
                          "https://a\nb", "ht_tp://x"}) {
    EXPECT_FALSE(formsUrl(bad)) << bad;
  }
}

TEST_F(BridgeTest, DestructionStopsTheHeartbeatTheWakeUpAndThePorts) {
  start();
  // Settles the start-up status first, so that the one sent next is the only delivery left open.
  completeDeliveries();
  model->sendStatus();  // its completion arrives after destruction
  // Moves the open completion into pendingCompletions without calling it, ready to be called once
  // the controller is gone.
  takeEvents();
  // A copy is kept because destruction clears the dispatcher's own callback. Calling the copy
  // afterwards imitates a notice already under way, which must not touch the destroyed controller.
  const auto joinedBefore = dispatch->joined;
  model.reset();
  EXPECT_FALSE(dispatch->joined);
  if (joinedBefore) joinedBefore(config::kExtensionBundleId);  // one already on its way
  EXPECT_EQ(wakeUp.observers(), 0u);
  EXPECT_FALSE(ports.loopback->hasEndpoint(kMidiSourceName));
  EXPECT_FALSE(ports.loopback->hasEndpoint(kMidiDestinationName));
  // The late delivery report must likewise find no controller and do nothing.
  for (auto& completion : pendingCompletions) completion(std::nullopt);
  queue.add(configure("protools-master"));
  wakeUp.post();
  // Ten seconds would hold five ticks, enough for a surviving heartbeat to send a status or take
  // the command.
  scheduler->advance(10s);
  EXPECT_THAT(takeEvents(), IsEmpty());
  // The command is still queued, so neither the wake-up nor the heartbeat drained it after
  // destruction.
  EXPECT_EQ(queue.entries.size(), 1u);
}

}  // namespace
}  // namespace cuewright::testing
