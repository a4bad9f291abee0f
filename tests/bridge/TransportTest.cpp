// Transport execution: what each action sends, in what order, what it
// reports; the delayed second steps of play and record start and what ends
// them; the record key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WorkstationTest.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// These texts are compared whole with what the model reports, so a change of wording there has to
// be repeated here. The first one is also expected as the status text, not just inside a result.
constexpr const char* kAccessibility = "Dave Rudira needs an X display to press the record key";
constexpr const char* kNotRunning = "Pro Tools is not running";
constexpr const char* kLocateFailed = "MIDI could not send the locate.";
constexpr const char* kStopFirst = "Stop Pro Tools before a located REC start.";
constexpr const char* kNoRecordRequest = "No REC request is active in the Bridge.";

// Press and release are two separate events, so a test can let one succeed and make the other
// fail.
const KeyEvent kF12Down{111, true};
const KeyEvent kF12Up{111, false};

// "type phase: message" for each result, to read them in order (the
// heartbeat's status events are left out).
std::vector<std::string> results(const std::vector<BridgeEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (event.type == "status") continue;
    // An event without a phase shows as "?" instead of reading an empty optional, so the gap turns
    // up as a readable mismatch.
    lines.push_back(event.type + " " + event.phase.value_or("?") + ": " +
                    event.message.value_or(""));
  }
  return lines;
}

class TransportTest : public WorkstationTest {
 protected:
  // MMCRecordTest replaces this without calling it, because it needs a model built with its own
  // record method and device.
  void SetUp() override { startAsMaster(); }

  // Sends a transport command, lets both second steps' delays pass, and
  // gives back the results.
  std::vector<std::string> run(const std::string& action, const char* timecode = "01:00:00:00") {
    // Each command takes the next sequence number, starting from 1. The model therefore sees the
    // commands of one test in rising order, even when a test mixes this helper with
    // nextSequence().
    deliver(transport(action, timecode, ++sequence_));
    // 400 ms covers both delays, 90 ms for Play and 350 ms for record, so one call shows the
    // finished outcome. Tests of what happens during the delay call deliver() and advance the
    // scheduler themselves.
    scheduler->advance(400ms);
    return results(takeEvents());
  }
  std::int64_t nextSequence() { return ++sequence_; }
  // The full list of posted keys is compared with this pair, so a second press, a swapped order or
  // another process id all fail the test.
  std::vector<std::pair<pid_t, KeyEvent>> f12Once() const {
    return {{kProToolsPid, kF12Down}, {kProToolsPid, kF12Up}};
  }

  // Starts a recording the way the page does and forgets what it sent.
  void startRecording() {
    // A failed ASSERT leaves this helper but not the test that called it, and it needs a function
    // returning void. run() has already taken the events; the two lines after the check drop the
    // MIDI and the keys, so the caller's expectations start from empty.
    run("record-start");
    ASSERT_TRUE(model->recordRequested());
    takeSent();
    keys.posted.clear();
  }

 private:
  // It outlives a model that a test destroys and rebuilds, so numbers go on rising across the
  // restart.
  std::int64_t sequence_ = 0;
};

// One action from a still transport with no record request.
struct ActionCase {
  const char* action;
  // The complete list in order, compared element by element: an extra message fails as much as a
  // missing one.
  std::vector<Bytes> sent;
  std::vector<std::string> results;
  const char* lastMMC;
  bool keystroke;
};

// GoogleTest finds this by argument-dependent lookup and prints the action in failure output
// instead of the raw bytes of the struct.
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.action;
}

class ActionTest : public TransportTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTest, SendsItsStepsInOrderAndReportsEach) {
  const ActionCase& c = GetParam();
  EXPECT_THAT(run(c.action), ElementsAreArray(c.results));
  EXPECT_THAT(takeSent(), ElementsAreArray(c.sent));
  EXPECT_EQ(state().lastMMC, c.lastMMC);
  // The list is compared even when no key is expected, so an action that should work by MIDI alone
  // fails if it presses one.
  EXPECT_EQ(keys.posted, c.keystroke ? f12Once() : decltype(keys.posted){});
  // Of all the actions, record-start is the one that leaves a request open.
  EXPECT_EQ(model->recordRequested(), std::string(c.action) == "record-start");
  // Sending Play does not count as running; the flag waits for time code to come in, and none is
  // fed here.
  EXPECT_FALSE(state().mtcRunning);
}

// It has to stay above the table: objects in one file are initialised in the order they are
// defined, and the table copies this string while it is being built.
const std::string kReceived = "command-result received: Command received by native Bridge";
// The order differs by action. Play locates first and starts 90 ms later, pause and stop send
// their command before the locate, and record-start stops, locates and then presses the key. The
// two record actions report their outcome twice, as command-result and then record-result. A
// refused action leaves lastMMC at the dash it starts with.
const ActionCase kActionCases[] = {
    {"locate",
     {locateTo("01:00:00:00")},
     {kReceived, "command-result complete: Locate sent to Pro Tools"},
     "TX Locate 01:00:00:00",
     false},
    {"seek",
     {locateTo("01:00:00:00")},
     {kReceived, "command-result complete: Locate sent to Pro Tools"},
     "TX Locate 01:00:00:00",
     false},
    {"play",
     {locateTo("01:00:00:00"), mmc(MMCAction::play)},
     {kReceived, "command-result locate-sent: Locate sent; preparing Play",
      "command-result play-sent: Play sent; waiting for Pro Tools MTC"},
     "TX Play 01:00:00:00",
     false},
    {"record-start",
     {mmc(MMCAction::stop), locateTo("01:00:00:00")},
     {kReceived, "command-result locate-sent: Locate sent; preparing REC",
      "command-result complete: F12 sent once after Locate; waiting for Pro Tools MTC",
      "record-result complete: F12 sent once after Locate; waiting for Pro Tools MTC"},
     "TX REC F12 01:00:00:00",
     true},
    {"record-stop",
     {},
     {kReceived, std::string("command-result failed: ") + kNoRecordRequest,
      std::string("record-result failed: ") + kNoRecordRequest},
     "\u2014",
     false},
    {"pause",
     {mmc(MMCAction::pause), locateTo("01:00:00:00")},
     {kReceived, "command-result complete: Pause sent to Pro Tools"},
     "TX Pause 01:00:00:00",
     false},
    {"stop",
     {mmc(MMCAction::stop), locateTo("01:00:00:00")},
     {kReceived, "command-result complete: Stop sent to Pro Tools"},
     "TX Stop 01:00:00:00",
     false},
};

INSTANTIATE_TEST_SUITE_P(FromStill, ActionTest, ::testing::ValuesIn(kActionCases),
                         [](const auto& info) {
                           std::string name = info.param.action;
                           // GoogleTest accepts no hyphen in a parameter name, so "record-start"
                           // becomes "record_start".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(TransportTest, LocatesGoToTheCommandsTimecodeAtTheConfiguredRate) {
  // The model from SetUp runs at the default rate; it is dropped before another is started at
  // 29.97 drop-frame.
  model.reset();
  startAsMaster(CWTimebase::fps2997DF);
  // Drop-frame skips frames 00 and 01 at the start of a minute unless the minute is a multiple of
  // ten, so 00:01:00;02 is the first label of minute one. The semicolon has to survive into
  // lastMMC.
  deliver(transport("locate", "00:01:00;02", nextSequence()));
  EXPECT_THAT(takeSent(), ElementsAre(locateTo("00:01:00;02", CWTimebase::fps2997DF)));
  EXPECT_EQ(state().lastMMC, "TX Locate 00:01:00;02");
}

TEST_F(TransportTest, PlayGoesOut90msAfterTheLocateAndRecord350ms) {
  deliver(transport("play", "01:00:00:00", nextSequence()));
  // The locate leaves during deliver(), before any time passes; just the second step is delayed.
  EXPECT_THAT(takeSent(), ElementsAre(locateTo("01:00:00:00")));
  // Checking at 89 ms and again 1 ms later pins the delay to exactly 90 ms; the record half does
  // the same with 349 and 1 for 350 ms.
  scheduler->advance(89ms);
  EXPECT_THAT(takeSent(), IsEmpty());
  scheduler->advance(1ms);
  EXPECT_THAT(takeSent(), ElementsAre(mmc(MMCAction::play)));

  // Accepted although Play has just been sent, because no time code arrived and the clock does not
  // count as running.
  deliver(transport("record-start", "02:00:00:00", nextSequence()));
  takeSent();
  scheduler->advance(349ms);
  EXPECT_THAT(keys.posted, IsEmpty());
  // The request begins when the key goes out, not when the command is accepted, so a start that is
  // dropped while waiting leaves nothing to undo.
  EXPECT_FALSE(model->recordRequested());
  scheduler->advance(1ms);
  EXPECT_EQ(keys.posted, f12Once());
  EXPECT_TRUE(model->recordRequested());
}

// Something happens while a second step waits, and whether it still runs.
class InterruptionTest;
struct InterruptionCase {
  const char* name;
  const char* action;  // the command whose second step waits
  // It takes the fixture by reference, which is why the class is declared ahead of this struct and
  // defined after it.
  std::function<void(InterruptionTest&)> interrupt;
  bool stepRuns;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) {
  *os << c.name;
}

// The using-declarations make protected members public, since the lambdas in the table are not
// members of the fixture and could not reach them otherwise.
class InterruptionTest : public TransportTest,
                         public ::testing::WithParamInterface<InterruptionCase> {
 public:
  using TransportTest::configure;
  using TransportTest::deliver;
  using TransportTest::model;
  using TransportTest::nextSequence;
  using TransportTest::scheduler;
  using TransportTest::transport;
  // Kept so that the duplicate case can send the very same command again, request id included.
  BridgeCommand waiting;
};

TEST_P(InterruptionTest, EndsTheWaitingStepOrNot) {
  const InterruptionCase& c = GetParam();
  // The fixed request id separates this command's results from those of whatever interrupts it.
  waiting = transport(c.action, "01:00:00:00", nextSequence(), "r-waiting");
  deliver(waiting);
  // 50 ms is before both second steps, at 90 and 350 ms, so the interruption meets a step that is
  // still waiting.
  scheduler->advance(50ms);
  c.interrupt(*this);
  // Drops the results up to now, among them an answer to the duplicate, which carries the same
  // request id. What is collected later can then come from the second step alone.
  takeEvents();
  keys.posted.clear();
  // This brings the total to 450 ms, past the later of the two steps.
  scheduler->advance(400ms);

  std::vector<std::string> phases;
  // The destruction case has no model left; its phases stay empty, which is what a dropped step
  // must show.
  if (model) {
    for (const auto& event : takeEvents()) {
      if (event.type == "command-result" && event.requestId == "r-waiting") {
        phases.push_back(*event.phase);
      }
    }
  }
  const bool play = std::string(c.action) == "play";
  // A waiting Play shows as an MMC Play among the emitted messages, a waiting record as a posted
  // key. Nothing drains the emitted list in this test, so it also holds the locate, and the search
  // has to look for Play by its bytes.
  const auto stepSent = [&] {
    for (const auto& bytes : ports.backend->emitted()) {
      if (bytes == mmc(MMCAction::play)) return true;
    }
    return !keys.posted.empty();
  };
  EXPECT_EQ(stepSent(), c.stepRuns);
  if (c.stepRuns) {
    EXPECT_THAT(phases, ElementsAre(play ? "play-sent" : "complete"));
  } else {
    EXPECT_THAT(phases, IsEmpty()) << "a dropped step reports nothing";
  }
}

// A new command ends the waiting step even when it is refused for a bad timecode or an unknown
// action. One refused as expired, or recognised as a duplicate, leaves the step alone. Configuring
// ends it if the mode or the rate changes, but not if the configuration is the same.
const InterruptionCase kInterruptions[] = {
    {"stop_after_play", "play",
     [](InterruptionTest& t) { t.deliver(t.transport("stop", "01:00:00:00", t.nextSequence())); },
     false},
    {"command_refused_for_its_timecode", "play",
     [](InterruptionTest& t) { t.deliver(t.transport("locate", "25:00:00:00", t.nextSequence())); },
     false},
    {"command_refused_for_its_action", "record-start",
     [](InterruptionTest& t) { t.deliver(t.transport("rewind", "01:00:00:00", t.nextSequence())); },
     false},
    {"command_refused_as_expired", "play",
     [](InterruptionTest& t) {
       // A valid locate apart from its age: sent 2500 ms ago, it is refused for that alone, and so
       // does not end the Play.
       auto old = t.transport("locate", "01:00:00:00", t.nextSequence());
       old.sentAtMs = *old.sentAtMs - 2500;
       t.deliver(old);
     },
     true},
    {"duplicate_answered_from_the_cache", "play",
     [](InterruptionTest& t) {
       auto again = t.waiting;
       // The new sequence number keeps the command from being turned away as out of order; the
       // repeated request id is what marks it as a duplicate.
       again.sequence = t.nextSequence();
       t.deliver(again);
     },
     true},
    {"configure_to_another_mode", "record-start",
     [](InterruptionTest& t) { t.deliver(t.configure("protools-master")); }, false},
    {"configure_to_another_rate", "play",
     [](InterruptionTest& t) {
       t.deliver(t.configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps25)));
     },
     false},
    {"the_same_configuration_again", "record-start",
     [](InterruptionTest& t) { t.deliver(t.configure("cuewright-master")); }, true},
    {"destruction", "play", [](InterruptionTest& t) { t.model.reset(); }, false},
};

INSTANTIATE_TEST_SUITE_P(SecondStep, InterruptionTest, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, WhileTheClockRunsALocateStopsItFirst) {
  for (const char* action : {"play", "locate"}) {
    SCOPED_TRACE(action);
    // Incoming quarter frames are what set mtcRunning; the second pass feeds them again to begin
    // from the same running state.
    quarterFrames(tc("00:30:00:00"));
    ASSERT_TRUE(state().mtcRunning);
    takeEvents();
    deliver(transport(action, "01:00:00:00", nextSequence()));
    // The flag drops as soon as the command is handled, before Play is sent, so a page does not
    // take the old time code for the new start.
    EXPECT_FALSE(state().mtcRunning) << "until MTC arrives again";
    scheduler->advance(100ms);
    // The stop goes out here but not from a still transport, where the table expects the locate
    // first.
    std::vector<Bytes> expected = {mmc(MMCAction::stop), locateTo("01:00:00:00")};
    if (std::string(action) == "play") expected.push_back(mmc(MMCAction::play));
    EXPECT_EQ(takeSent(), expected);
    quarterFrames(tc("01:00:00:00"));
    EXPECT_TRUE(state().mtcRunning);
    takeEvents();
  }
}

// The refusal comes before the first MIDI message, so a running session is neither stopped nor
// moved.
TEST_F(TransportTest, RecordStartWhileTheClockRunsFailsAndSendsNothing) {
  quarterFrames(tc("00:30:00:00"));
  takeEvents();
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kStopFirst,
                          std::string("record-result failed: ") + kStopFirst));
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_THAT(keys.posted, IsEmpty());
}

TEST_F(TransportTest, StopAfterPlaySendsStopAndLocateAndCompletes) {
  deliver(transport("play", "01:00:00:00", nextSequence()));
  scheduler->advance(50ms);
  takeSent();
  takeEvents();
  // The timecode differs from the Play's, which shows that the locate follows the stop's own
  // position. run() also passes the moment the Play was due, so the exact list below proves it was
  // dropped.
  EXPECT_THAT(run("stop", "00:59:00:00"),
              ElementsAre(kReceived, "command-result complete: Stop sent to Pro Tools"));
  EXPECT_THAT(takeSent(), ElementsAre(mmc(MMCAction::stop), locateTo("00:59:00:00")));
}

TEST_F(TransportTest, RecordStartWithoutPermissionFailsAndSendsNothing) {
  // The permission is taken away after the model started, so the command has to read it again
  // rather than trust an earlier answer.
  accessibility.trusted = false;
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kAccessibility,
                          std::string("record-result failed: ") + kAccessibility));
  EXPECT_FALSE(state().recordShortcutReady);
  EXPECT_EQ(state().statusText, kAccessibility);
  // The check comes before the stop and the locate; otherwise a start that cannot record would
  // still move the transport.
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_FALSE(model->recordRequested());
}

TEST_F(TransportTest, RecordStartWithoutProToolsFailsAndSendsNothing) {
  applications.applications.clear();
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kNotRunning,
                          std::string("record-result failed: ") + kNotRunning));
  // Readiness follows the permission and not the presence of the workstation, so it stays true
  // while the start fails.
  EXPECT_TRUE(state().recordShortcutReady);
  EXPECT_THAT(takeSent(), IsEmpty());
}

// No time code runs here, so it is the open request by itself that refuses the second start, with
// the same text as a running clock. The first request survives the refusal.
TEST_F(TransportTest, ASecondRecordStartIsRefused) {
  startRecording();
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kStopFirst,
                          std::string("record-result failed: ") + kStopFirst));
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_TRUE(model->recordRequested());
}

TEST_F(TransportTest, RecordStopPressesTheKeyOnceAndEndsTheRequest) {
  startRecording();
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, "command-result complete: F12 sent once to leave record",
                          "record-result complete: F12 sent once to leave record"));
  EXPECT_EQ(keys.posted, f12Once());
  EXPECT_THAT(takeSent(), IsEmpty()) << "leaving record needs no MIDI";
  EXPECT_EQ(state().lastMMC, "TX REC stop F12");
  EXPECT_FALSE(model->recordRequested());
}

TEST_F(TransportTest, RecordStopWithoutPermissionKeepsTheRequest) {
  startRecording();
  accessibility.trusted = false;
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kAccessibility,
                          std::string("record-result failed: ") + kAccessibility));
  // Recording may still be going on, so the request stays open and a later record-stop can try
  // again.
  EXPECT_TRUE(model->recordRequested());
  EXPECT_THAT(keys.posted, IsEmpty());
}

TEST_F(TransportTest, StopAndPauseWhileRecordingPressTheKeyFirst) {
  for (const char* action : {"stop", "pause"}) {
    SCOPED_TRACE(action);
    startRecording();
    // 99 stands for "no key yet", so the callback keeps the count from the first key event and the
    // release does not overwrite it.
    std::size_t sentBeforeKey = 99;
    keys.onPost = [&] {
      if (sentBeforeKey == 99) sentBeforeKey = ports.backend->emitted().size();
    };
    const std::size_t sentBefore = ports.backend->emitted().size();
    run(action);
    // The callback holds a reference to a variable of this pass; left in place, it would run in
    // the next startRecording() after that variable is gone.
    keys.onPost = nullptr;
    EXPECT_EQ(keys.posted, f12Once());
    EXPECT_EQ(sentBeforeKey, sentBefore) << "F12 before any MMC";
    const MMCAction mmcAction = std::string(action) == "stop" ? MMCAction::stop : MMCAction::pause;
    EXPECT_THAT(takeSent(), ElementsAre(mmc(mmcAction), locateTo("01:00:00:00")));
    EXPECT_FALSE(model->recordRequested());
  }
}

// Stopping matters more than leaving record by key: without the permission the MMC stop and locate
// still go, and the request ends. A record-stop in the same situation fails and keeps it.
TEST_F(TransportTest, StopWhileRecordingWithoutPermissionSkipsTheKeyAndStillStops) {
  startRecording();
  accessibility.trusted = false;
  EXPECT_THAT(run("stop"),
              ElementsAre(kReceived, "command-result complete: Stop sent to Pro Tools"));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_THAT(takeSent(), ElementsAre(mmc(MMCAction::stop), locateTo("01:00:00:00")));
  EXPECT_FALSE(model->recordRequested());
}

TEST_F(TransportTest, WithoutMidiPortsLocatesFailAndStopAndPauseStillComplete) {
  model.reset();
  // Set between destroying the old model and starting the new one, so that the new model is
  // refused its ports from the beginning.
  ports.refusal = MidiError{.code = -1, .description = "no MIDI"};
  startAsMaster();
  struct Case {
    const char* action;
    const char* last;
  };
  for (const Case& c :
       {Case{"locate", "command-result failed: MIDI could not send the locate."},
        Case{"seek", "command-result failed: MIDI could not send the locate."},
        Case{"play", "command-result failed: MIDI could not send the locate."},
        Case{"record-start", "record-result failed: MIDI could not send the locate."},
        Case{"pause", "command-result complete: Pause sent to Pro Tools"},
        Case{"stop", "command-result complete: Stop sent to Pro Tools"}}) {
    SCOPED_TRACE(c.action);
    const auto lines = run(c.action);
    // Guards front() and back() below, which are undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // First and last lines are enough for every case: record-start has a command-result between
    // them and ends on its record-result.
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_EQ(lines.front(), kReceived);
  }
  // A record-start whose locate failed must not go on to press the key at whatever position the
  // workstation is in.
  EXPECT_THAT(keys.posted, IsEmpty());
}

TEST_F(TransportTest, ALocateTheMidiSystemRefusesFails) {
  for (const char* action : {"locate", "seek", "play"}) {
    SCOPED_TRACE(action);
    // The failure hits the next message sent. From a still transport that is the locate for these
    // three actions, while record-start would spend it on its stop.
    ports.backend->failNext(RecordingMidiBackend::Step::emit, -50);
    EXPECT_THAT(run(action),
                ElementsAre(kReceived, std::string("command-result failed: ") + kLocateFailed));
    EXPECT_THAT(takeSent(), IsEmpty()) << "no Play after a refused locate";
    EXPECT_EQ(state().lastMMC, "\u2014");
  }
}

TEST_F(TransportTest, AKeystrokeThatCannotBeMadeFailsWithTheStatusOfTheMoment) {
  // The key-up event cannot be made: nothing is posted.
  keys.failCreate = 2;
  // The count of 2 picks the second event made, the release. Both events are made before either is
  // posted, so the press does not go out alone and leave the key held down.
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, "command-result locate-sent: Locate sent; preparing REC",
                          "command-result failed: Locate sent; preparing REC",
                          "record-result failed: Locate sent; preparing REC"));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_FALSE(model->recordRequested());

  startRecording();
  // Creations are counted from the start of the test, so the next one is the current count plus
  // one. The failure message repeats the status text in force, here "Command received by native
  // Bridge" because record-stop has no locate step before the key.
  keys.failCreate = keys.created + 1;  // the key-down event this time
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, "command-result failed: Command received by native Bridge",
                          "record-result failed: Command received by native Bridge"));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_TRUE(model->recordRequested());
}

// The workstation runs, but no window of it takes the key: a process without
// one, or one whose window closed between the two events. The key counts as
// not pressed, as when the events cannot be made.
TEST_F(TransportTest, AKeyNoWindowTookFailsWithTheStatusOfTheMoment) {
  const std::vector<std::string> failedStart = {
      kReceived, "command-result locate-sent: Locate sent; preparing REC",
      "command-result failed: Locate sent; preparing REC",
      "record-result failed: Locate sent; preparing REC"};
  struct Case {
    const char* name;
    // The number of the first attempt to be refused: 1 refuses the press, 2 lets the press through
    // and refuses the release.
    int refuseFrom;
    std::vector<std::pair<pid_t, KeyEvent>> posted, refused;
  };
  for (const Case& c :
       {Case{"no window", 1, {}, {{kProToolsPid, kF12Down}}},
        Case{"closed after key-down", 2, {{kProToolsPid, kF12Down}}, {{kProToolsPid, kF12Up}}}}) {
    SCOPED_TRACE(c.name);
    // Puts the attempt count back to zero, so that 1 and 2 mean the same in both passes.
    keys = {};
    keys.refuseFrom = c.refuseFrom;
    deliver(transport("record-start", "01:00:00:00", nextSequence()));
    scheduler->advance(400ms);
    const auto events = takeEvents();
    EXPECT_EQ(results(events), failedStart);
    const auto record = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.type == "record-result"; });
    // Has to be fatal, since the iterator is dereferenced next.
    ASSERT_NE(record, events.end());
    EXPECT_EQ(record->ok, false);
    EXPECT_EQ(keys.posted, c.posted);
    // In the first case the refused list holds the press alone: once that fails, the release is
    // not tried.
    EXPECT_EQ(keys.refused, c.refused) << "nothing after a key-down nothing took";
    EXPECT_FALSE(model->recordRequested());
    EXPECT_EQ(state().commandPhase, "failed");
    // The text still names the locate, the last step that succeeded, and not the REC that failed.
    EXPECT_EQ(state().lastMMC, "TX Locate 01:00:00:00");
  }

  // Leaving record: the request stays for another try; a stop still ends it.
  keys = {};
  startRecording();
  // Refuses from the next attempt on, counted after the two that started the recording, so the
  // later stop gets no key through either.
  keys.refuseFrom = keys.tried + 1;
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, "command-result failed: Command received by native Bridge",
                          "record-result failed: Command received by native Bridge"));
  EXPECT_TRUE(model->recordRequested());
  EXPECT_THAT(run("stop"),
              ElementsAre(kReceived, "command-result complete: Stop sent to Pro Tools"));
  EXPECT_FALSE(model->recordRequested());
  EXPECT_THAT(keys.posted, IsEmpty());
}

TEST_F(TransportTest, WithoutAKeyPosterTheRecordKeyFails) {
  model.reset();
  // The model is built by hand because it needs altered services; the steps after it put it in
  // master mode and discard the events of doing so.
  auto withoutKeys = services();
  withoutKeys.keyPoster = nullptr;
  model = BridgeModel::create(withoutKeys);
  scheduler->runPending();
  deliver(configure("cuewright-master"));
  takeEvents();
  const auto lines = run("record-start");
  ASSERT_FALSE(lines.empty());
  // A missing poster is noticed at the key step and not before, so the locate has already gone and
  // its text is the status that the failure repeats.
  EXPECT_EQ(lines.back(), "record-result failed: Locate sent; preparing REC");
  EXPECT_FALSE(model->recordRequested());
}

TEST_F(TransportTest, TheKeyGoesToTheProcessFoundFirst) {
  // The first entry matches nothing. The second matches by its identifier despite the capitals,
  // the third by its name. Both would do, and the earlier one, process 20, gets the key.
  applications.applications = {{std::string("org.other"), "Other", 10},
                               {std::string("COM.AVID.PROTOOLS"), "PT", 20},
                               {std::nullopt, "Pro Tools", 30}};
  run("record-start");
  ASSERT_EQ(keys.posted.size(), 2u);
  EXPECT_EQ(keys.posted[0].first, 20);
  EXPECT_EQ(keys.posted[1].first, 20);
}

TEST_F(TransportTest, RecordShortcutAvailableRereadsThePermission) {
  accessibility.trusted = false;
  EXPECT_FALSE(model->recordShortcutAvailable());
  EXPECT_FALSE(state().recordShortcutReady);
  EXPECT_EQ(state().statusText, kAccessibility);
  accessibility.trusted = true;
  EXPECT_TRUE(model->recordShortcutAvailable());
  EXPECT_TRUE(state().recordShortcutReady);
  // Only the flag follows the permission back; the old text stays until something else replaces
  // it.
  EXPECT_EQ(state().statusText, kAccessibility) << "a success leaves the text";
}

// Recording by MMC (--record-by mmc, or a workstation that obeys it): the
// same steps at the same times, with Record Strobe and Record Exit to the
// configured device in place of the key, and no permission needed.
class MMCRecordTest : public TransportTest {
 protected:
  // Device 5 instead of a default shows that the configured id reaches each message.
  void SetUp() override { restart(RecordMethod::mmc(), 5); }

  // With no method given, the model chooses by the workstation it finds. The device travels in the
  // configure command, not in the services, so both have to be set up before a test starts. Events
  // and MIDI are drained at the end.
  void restart(std::optional<RecordMethod> method, std::int64_t deviceId) {
    model.reset();
    auto chosen = services();
    chosen.recordMethod = std::move(method);
    model = BridgeModel::create(chosen);
    scheduler->runPending();
    auto command = configure("cuewright-master");
    command.deviceId = deviceId;
    deliver(command);
    takeEvents();
    takeSent();
  }
  static Bytes toDevice(MMCAction action, std::uint8_t device = 5) {
    return MMCCodec::commandMessage(action, device);
  }
  static Bytes locateOnDevice(const char* text) {
    // Rate and device are fixed here, so it fits a model restarted with device 5 and the default
    // rate, not one restarted with 127.
    return MMCCodec::locateMessage(tc(text), CWTimebase::fps24, 0, 5);
  }
};

TEST_F(MMCRecordTest, RecordStartLocatesThenStrobesRecordAtTheRecordStep) {
  accessibility.trusted = false;  // no key, so no permission needed
  deliver(transport("record-start", "01:00:00:00", nextSequence()));
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::stop), locateOnDevice("01:00:00:00")));
  // The same 349 and 1 ms as for the key: the method changes what is sent, not when.
  scheduler->advance(349ms);
  EXPECT_THAT(takeSent(), IsEmpty());
  EXPECT_FALSE(model->recordRequested());
  scheduler->advance(1ms);
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::recordStrobe)));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_THAT(keys.refused, IsEmpty());
  EXPECT_TRUE(model->recordRequested());
  EXPECT_TRUE(state().recordShortcutReady);
  EXPECT_EQ(state().lastMMC, "TX REC Record Strobe 01:00:00:00");
  const std::string sent = "Record Strobe sent once after Locate; waiting for Pro Tools MTC";
  EXPECT_THAT(results(takeEvents()),
              ElementsAre(kReceived, "command-result locate-sent: Locate sent; preparing REC",
                          "command-result complete: " + sent, "record-result complete: " + sent));
}

// Ardour, found by its connection to the ports with no process named Pro
// Tools, records by MMC unasked, and the texts name it.
TEST_F(MMCRecordTest, AnArdourFoundByItsConnectionRecordsByMMCUnasked) {
  applications.applications.clear();
  restart(std::nullopt, 5);
  ports.loopback->connectPeer({"ardour", 0});
  // Lets the model learn of the connection before the command arrives; the choice of method and
  // the name in the texts depend on it.
  scheduler->runPending();
  accessibility.trusted = false;
  deliver(transport("record-start", "01:00:00:00", nextSequence()));
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::stop), locateOnDevice("01:00:00:00")));
  scheduler->advance(350ms);
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::recordStrobe)));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_TRUE(model->recordRequested());
  const std::string sent = "Record Strobe sent once after Locate; waiting for Ardour MTC";
  EXPECT_THAT(results(takeEvents()),
              ElementsAre(kReceived, "command-result locate-sent: Locate sent; preparing REC",
                          "command-result complete: " + sent, "record-result complete: " + sent));
}

// Without a display the window and status still say recording can go.
TEST_F(MMCRecordTest, RecordControlIsReadyWithoutThePermission) {
  accessibility.trusted = false;
  // The optionals are spelled out because a braced list in a range-for needs elements of one type.
  // With MMC chosen the control is ready without the permission; with no method chosen it is not.
  for (const auto& [method, ready] : {std::pair{std::optional{RecordMethod::mmc()}, true},
                                      std::pair{std::optional<RecordMethod>{}, false}}) {
    restart(method, 127);
    EXPECT_EQ(state().recordShortcutReady, ready);
    // The heartbeat works out readiness again and must reach the same answer, or the control would
    // change by itself after one interval.
    scheduler->advance(BridgeModel::kHeartbeatInterval);
    EXPECT_EQ(state().recordShortcutReady, ready);
  }
}

TEST_F(MMCRecordTest, RecordStopSendsRecordExitAndEndsTheRequest) {
  // Works for MMC too, as it checks the request and not how recording was started.
  startRecording();
  EXPECT_THAT(
      run("record-stop"),
      ElementsAre(kReceived, "command-result complete: Record Exit sent once to leave record",
                  "record-result complete: Record Exit sent once to leave record"));
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::recordExit)));
  EXPECT_THAT(keys.posted, IsEmpty());
  EXPECT_EQ(state().lastMMC, "TX REC stop Record Exit");
  EXPECT_FALSE(model->recordRequested());
}

// A workstation that does not pause while recording leaves record first.
TEST_F(MMCRecordTest, StopAndPauseWhileRecordingLeaveRecordFirst) {
  for (const auto& [action, mmcAction] :
       {std::pair{"stop", MMCAction::stop}, std::pair{"pause", MMCAction::pause}}) {
    SCOPED_TRACE(action);
    startRecording();
    run(action);
    // Record Exit comes before the stop or pause, and the locate last, so the workstation is out
    // of record before it is moved.
    EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::recordExit), toDevice(mmcAction),
                                        locateOnDevice("01:00:00:00")));
    EXPECT_FALSE(model->recordRequested());
  }
  // The loop has ended the request, so this pause sends no Record Exit.
  run("pause");
  EXPECT_THAT(takeSent(), ElementsAre(toDevice(MMCAction::pause), locateOnDevice("01:00:00:00")))
      << "nothing to leave without a request";
}

TEST_F(MMCRecordTest, TheConditionsAndCancellationsStayTheKeys) {
  applications.applications.clear();
  EXPECT_THAT(run("record-start"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kNotRunning,
                          std::string("record-result failed: ") + kNotRunning));
  EXPECT_THAT(takeSent(), IsEmpty());

  // With no identifier, the process is recognised by its name alone.
  applications.applications = {{std::nullopt, "Pro Tools", kProToolsPid}};
  deliver(transport("record-start", "01:00:00:00", nextSequence()));
  // The stop arrives 50 ms into the wait; the next 400 ms pass the 350 ms mark where the strobe
  // would have gone.
  scheduler->advance(50ms);
  deliver(transport("stop", "01:00:00:00", nextSequence()));
  scheduler->advance(400ms);
  for (const auto& bytes : takeSent()) {
    EXPECT_NE(bytes, toDevice(MMCAction::recordStrobe)) << "a stop ends the waiting step";
  }
  EXPECT_FALSE(model->recordRequested());
  takeEvents();

  // The cancelled start left no request, so there is nothing to leave.
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, std::string("command-result failed: ") + kNoRecordRequest,
                          std::string("record-result failed: ") + kNoRecordRequest));
}

TEST_F(MMCRecordTest, AStrobeTheMidiSystemRefusesFailsTheRecordStep) {
  deliver(transport("record-start", "01:00:00:00", nextSequence()));
  takeEvents();
  // Set after deliver(), which has already sent the stop and the locate, so the failure falls on
  // the strobe. Unlike a key that fails, a refused strobe has a message of its own.
  ports.backend->failNext(RecordingMidiBackend::Step::emit, -50);
  scheduler->advance(400ms);
  EXPECT_THAT(results(takeEvents()),
              ElementsAre("command-result failed: MIDI could not send the record command.",
                          "record-result failed: MIDI could not send the record command."));
  EXPECT_FALSE(model->recordRequested());
}

// A key chosen by name goes as its X key sequence; the texts name it.
TEST_F(MMCRecordTest, AChosenKeyIsPressedInPlaceOfF12) {
  // The method is a key again, so the permission and the key poster are back in use, both granted
  // by the fixture.
  restart(RecordMethod::key("shift+r"), 127);
  run("record-start");
  // A key chosen by name carries code 0 and the name, where F12 is given by its code.
  EXPECT_THAT(keys.posted, ElementsAre(std::pair{kProToolsPid, KeyEvent{0, true, "shift+r"}},
                                       std::pair{kProToolsPid, KeyEvent{0, false, "shift+r"}}));
  EXPECT_EQ(state().lastMMC, "TX REC shift+r 01:00:00:00");
  EXPECT_THAT(run("record-stop"),
              ElementsAre(kReceived, "command-result complete: shift+r sent once to leave record",
                          "record-result complete: shift+r sent once to leave record"));
  // Two events from the start and two from the stop; the list is not cleared in between.
  EXPECT_EQ(keys.posted.size(), 4u);
}

}  // namespace
}  // namespace cuewright::testing
