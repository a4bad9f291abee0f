// Command intake: counting, dispatch by type, the transport checks in their
// order, the answer from the cache, result reports, the request cache and
// the trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "BridgeFixture.h"
#include "IntakeTexts.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace intaketext;
// Commands go in through deliver or straight into queue, the scheduler runs them, and the tests
// compare the events that come out with the model's state, last sequence, request cache and trace.
// A transport command whose requestId is held gets the stored result. Otherwise it must carry its
// metadata, come from the configured client and session, and have a newer sequence and a recent
// send time. Its sequence then counts as used, and only after that can a bad timecode or action
// refuse it. An accepted command reports "received" before the outcome of its execution, so one
// command can give several events.
constexpr const char* kReceived = "Command received by native Bridge";

// Each test gets a new fixture object, so sequence, cache, trace and counters start fresh. Tests
// that need another mode or rate have to replace the model themselves or derive from BridgeTest
// directly.
class IntakeTest : public BridgeTest {
 protected:
  // After this start the last sequence is -1, which is why a command with sequence 0 is still
  // accepted. Starting does not count towards commandsReceived, so the first transport command
  // makes it 1.
  void SetUp() override { startAsMaster(); }

  // Intake's answer to a transport command: its first command-result (an
  // accepted command's execution reports after it).
  BridgeEvent resultOf(const BridgeCommand& command) {
    // Deliver comes first and takeEvents collects what followed. Since the events are taken away,
    // a later call in the same test sees only its own command's answer at index 0.
    deliver(command);
    const auto events = takeEvents();
    EXPECT_FALSE(events.empty());
    // ASSERT macros cannot be used in a function that returns a value, so an empty list is
    // recorded as a failure and a default event is returned instead of reading events[0].
    return events.empty() ? BridgeEvent() : events[0];
  }
};

TEST_F(IntakeTest, AcceptedCommandIsAnsweredReceivedWithTheCommandsFields) {
  // Moves the clock on after the start, so a timestamp kept from start-up would not match the
  // expected one.
  clock.advance(123ms);
  auto command = transport("locate", "01:00:00:00", 3, "r-locate");
  const BridgeEvent event = resultOf(command);

  // The whole event is built and compared, so a field that intake sets without being expected
  // fails the test as well as a wrong or absent one.
  BridgeEvent expected("command-result");
  expected.connected = true;
  expected.running = false;
  expected.action = "locate";
  expected.source = "cuewright-master";
  expected.deviceId = 127;
  expected.timestampMs = clock.wallMs();
  expected.message = kReceived;
  expected.requestId = "r-locate";
  expected.clientId = kClientA;
  expected.sessionId = kSessionS;
  expected.sequence = 3;
  expected.phase = "received";
  expected.ok = true;
  expected.requestedTimecode = "01:00:00:00";
  // No MTC has arrived in this test, so the observed timecode is still the placeholder.
  expected.observedTimecode = "--:--:--:--";
  expected.positionConfirmed = false;
  expected.recordConfirmed = false;
  expected.timebase = payload(CWTimebase::fps24);
  expected.bridgeVersion = "1.0.0";
  // Copied from the answer itself, so the comparison cannot fail on this field and the test does
  // not fix its value.
  expected.eventSequence = event.eventSequence;
  expected.bridgeInstanceId = model->dispatcher()->instanceId();
  expected.extensionBundleIdentifier = config::kExtensionBundleId;
  EXPECT_EQ(event, expected);

  // The locate's completion follows at once.
  EXPECT_EQ(state().commandPhase, "complete");
  EXPECT_EQ(state().requestedTimecode, "01:00:00:00");
  EXPECT_EQ(state().lastRequestId, "r-locate");
  EXPECT_EQ(state().commandsReceived, 1);
  EXPECT_EQ(model->lastSequence(), 3);
  // One command leaves two records, "received" and then "complete". The assertion stops the test
  // before front() could be called on an empty trace.
  ASSERT_EQ(model->trace().size(), 2u);
  // The front is the older of the two records. Every value in a record is text, including the
  // time.
  EXPECT_EQ(model->trace().front(),
            (BridgeModel::TraceRecord{{"atMs", std::to_string(clock.wallMs())},
                                      {"request", "r-locate"},
                                      {"action", "locate"},
                                      {"phase", "received"},
                                      {"requestedTC", "01:00:00:00"},
                                      {"observedTC", "--:--:--:--"},
                                      {"message", kReceived}}));
}

// One command changed from a valid one, and what intake makes of it.
struct IntakeCase {
  // Becomes part of the test's name, so it must be unique in the table and may hold only letters,
  // digits and underscores.
  const char* name;
  // Runs on the finished command just before delivery. It is given the current wall time so that
  // the rows about sentAtMs can place it exactly at a limit.
  std::function<void(BridgeCommand&, std::int64_t nowMs)> change;
  // The expected ok flag is derived from this too: it is true for "received" and false otherwise.
  const char* phase;
  const char* message;
  // A value of -1 means the command was refused before its sequence was taken. A refused row with
  // 10 got past the sequence check and failed on its timecode or action.
  std::int64_t lastSequenceAfter;  // the valid command carries sequence 10
};

class IntakeCaseTest : public IntakeTest, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(IntakeCaseTest, ChecksRunInOrder) {
  const IntakeCase& c = GetParam();
  auto command = transport("locate", "01:00:00:00", 10);
  // The change is applied to a command that would pass as it stands, so the outcome of a row is
  // due to that one field.
  c.change(command, clock.wallMs());
  const BridgeEvent event = resultOf(command);
  EXPECT_EQ(event.type, "command-result");
  EXPECT_EQ(event.phase, c.phase);
  EXPECT_EQ(event.ok, std::string(c.phase) == "received");
  EXPECT_EQ(event.message, c.message);
  // The answer repeats the timecode exactly as it was sent, also when it is absent or cannot be
  // parsed.
  EXPECT_EQ(event.requestedTimecode, command.timecode);
  EXPECT_EQ(model->lastSequence(), c.lastSequenceAfter);
  ASSERT_FALSE(model->trace().empty());
  // Refusals are traced as well as acceptances. The front is used because an accepted command may
  // add further records behind it.
  EXPECT_EQ(model->trace().front().at("message"), c.message);
  // The counter goes up before or regardless of the checks, so a refused command counts too.
  EXPECT_EQ(state().commandsReceived, 1);
}

using Cmd = BridgeCommand;
// The send time may differ from now by less than 2500 ms in either direction: 2499 passes and 2500
// is refused. The two extreme values guard the arithmetic, since a plain now - sentAtMs overflows
// for the lowest one. A request id has to be present but may be empty, action names are
// case-sensitive, and at 24 fps the last valid frame number is 23.
const IntakeCase kIntakeCases[] = {
    {"valid", [](Cmd&, auto) {}, "received", kReceived, 10},
    {"no_protocol", [](Cmd& c, auto) { c.protocolVersion.reset(); }, "rejected", kMetadata, -1},
    {"protocol_1", [](Cmd& c, auto) { c.protocolVersion = 1; }, "rejected", kMetadata, -1},
    {"no_request_id", [](Cmd& c, auto) { c.requestId.reset(); }, "rejected", kMetadata, -1},
    {"empty_request_id", [](Cmd& c, auto) { c.requestId = ""; }, "received", kReceived, 10},
    {"no_client_id", [](Cmd& c, auto) { c.clientId.reset(); }, "rejected", kMetadata, -1},
    {"other_client", [](Cmd& c, auto) { c.clientId = "client-B"; }, "rejected", kNotMaster, -1},
    {"other_session", [](Cmd& c, auto) { c.sessionId = "T"; }, "rejected", kNotMaster, -1},
    {"no_session", [](Cmd& c, auto) { c.sessionId.reset(); }, "rejected", kNotMaster, -1},
    {"no_sequence", [](Cmd& c, auto) { c.sequence.reset(); }, "rejected", kExpired, -1},
    {"sequence_minus_1", [](Cmd& c, auto) { c.sequence = -1; }, "rejected", kExpired, -1},
    {"sequence_0", [](Cmd& c, auto) { c.sequence = 0; }, "received", kReceived, 0},
    {"no_sent_at", [](Cmd& c, auto) { c.sentAtMs.reset(); }, "rejected", kExpired, -1},
    {"sent_2499_ms_ago", [](Cmd& c, auto now) { c.sentAtMs = now - 2499; }, "received", kReceived,
     10},
    {"sent_2500_ms_ago", [](Cmd& c, auto now) { c.sentAtMs = now - 2500; }, "rejected", kExpired,
     -1},
    {"sent_2499_ms_ahead", [](Cmd& c, auto now) { c.sentAtMs = now + 2499; }, "received", kReceived,
     10},
    {"sent_2500_ms_ahead", [](Cmd& c, auto now) { c.sentAtMs = now + 2500; }, "rejected", kExpired,
     -1},
    {"sent_at_lowest_value",
     [](Cmd& c, auto) { c.sentAtMs = std::numeric_limits<std::int64_t>::min(); }, "rejected",
     kExpired, -1},
    {"sent_at_highest_value",
     [](Cmd& c, auto) { c.sentAtMs = std::numeric_limits<std::int64_t>::max(); }, "rejected",
     kExpired, -1},
    {"no_timecode", [](Cmd& c, auto) { c.timecode.reset(); }, "rejected", kInvalid, 10},
    {"hour_24", [](Cmd& c, auto) { c.timecode = "24:00:00:00"; }, "rejected", kInvalid, 10},
    {"last_frame_of_the_day", [](Cmd& c, auto) { c.timecode = "23:59:59:23"; }, "received",
     kReceived, 10},
    {"frame_24_at_24fps", [](Cmd& c, auto) { c.timecode = "10:00:00:24"; }, "rejected", kInvalid,
     10},
    {"garbage_timecode", [](Cmd& c, auto) { c.timecode = "ten o'clock"; }, "rejected", kInvalid,
     10},
    {"no_action", [](Cmd& c, auto) { c.action.reset(); }, "rejected", kInvalid, 10},
    {"Play_in_capitals", [](Cmd& c, auto) { c.action = "Play"; }, "rejected", kInvalid, 10},
    {"unknown_action", [](Cmd& c, auto) { c.action = "rewind"; }, "rejected", kInvalid, 10},
    {"seek", [](Cmd& c, auto) { c.action = "seek"; }, "received", kReceived, 10},
    {"play", [](Cmd& c, auto) { c.action = "play"; }, "received", kReceived, 10},
    {"pause", [](Cmd& c, auto) { c.action = "pause"; }, "received", kReceived, 10},
    {"stop", [](Cmd& c, auto) { c.action = "stop"; }, "received", kReceived, 10},
};

// Names each instance after its row, so a failure shows the case rather than an index.
INSTANTIATE_TEST_SUITE_P(Transport, IntakeCaseTest, ::testing::ValuesIn(kIntakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Built on BridgeTest and not IntakeTest, because SetUp there would already have made the client
// master.
TEST_F(BridgeTest, TransportOutsideCuewrightMasterIsRefused) {
  struct Case {
    const char* mode;
    std::optional<std::string> clientId;
    const char* message;
  };
  for (const Case& c :
       {Case{"protools-master", kClientA, kNotMaster}, Case{"off", kClientA, kNotMaster},
        Case{"off", std::nullopt, kMetadata}, Case{"protools-master", std::nullopt, kMetadata}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.clientId ? " with client" : " without client"));
    // The old model is destroyed before the next start, so no sequence or cached answer carries
    // over from the previous case.
    model.reset();
    start();
    // The bridge is in mode "off" after a start, so that case needs no configure command.
    if (std::string(c.mode) != "off") deliver(configure(c.mode));
    // Drops the events of starting and configuring; the count of one below is then the command's
    // answer alone.
    takeEvents();
    auto command = transport("locate", "01:00:00:00", 1);
    command.clientId = c.clientId;
    // Nothing has configured a session here. With the command's session absent as well, the
    // refusal cannot come from two session ids that differ.
    if (std::string(c.mode) == "off") command.sessionId.reset();
    deliver(command);
    const auto events = takeEvents();
    // A refused command is not executed, so no second event follows its answer.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, "rejected");
    // Without a clientId the answer is kMetadata in both modes, which shows that the metadata
    // check runs ahead of the one for the master.
    EXPECT_EQ(events[0].message, c.message);
  }
}

TEST_F(IntakeTest, SameSequenceTwiceIsExpiredOrAnsweredFromTheCache) {
  const BridgeEvent first = resultOf(transport("locate", "01:00:00:00", 5, "r-5"));
  EXPECT_EQ(first.phase, "received");

  // The sequence has to be greater than the last one. An equal 5 under a new request id is
  // therefore refused.
  const BridgeEvent otherId = resultOf(transport("locate", "01:00:00:00", 5, "r-5b"));
  EXPECT_EQ(otherId.phase, "rejected");
  EXPECT_EQ(otherId.message, kExpired);

  const auto traced = model->trace().size();
  // The cache keeps one result per request and the completion has replaced "received". It is
  // copied before the resend so that the comparison uses the state from before it.
  BridgeEvent expected = model->requestResults().at("r-5");  // the locate's completion
  // Sequence 5 would be expired by now, so the cache lookup must come before the sequence check.
  // The changed timecode has no effect: the stored answer still carries 01:00:00:00.
  const BridgeEvent sameId = resultOf(transport("locate", "02:00:00:00", 5, "r-5"));
  expected.eventSequence = sameId.eventSequence;  // the dispatcher numbers it anew
  expected.bridgeInstanceId = model->dispatcher()->instanceId();
  expected.extensionBundleIdentifier = config::kExtensionBundleId;
  EXPECT_EQ(sameId, expected);
  EXPECT_GT(*sameId.eventSequence, *otherId.eventSequence);
  // An answer from the cache adds no trace record.
  EXPECT_EQ(model->trace().size(), traced);
  EXPECT_EQ(state().commandPhase, "rejected");  // untouched by the cached answer
  EXPECT_EQ(state().statusText, kExpired);
  // The cached answer still counts as a received command, which gives three with the accepted and
  // the refused one.
  EXPECT_EQ(state().commandsReceived, 3);
  EXPECT_EQ(state().lastRequestId, "r-5");
}

TEST_F(IntakeTest, AnInvalidTimecodeStillRaisesTheSequence) {
  // Hour 25 does not exist, but the sequence check has already passed by the time the timecode is
  // looked at.
  EXPECT_EQ(resultOf(transport("locate", "25:00:00:00", 7)).message, kInvalid);
  EXPECT_EQ(model->lastSequence(), 7);
  // Sequence 7 is used up, so sending the corrected timecode under the same number fails. The
  // sender has to go on to 8.
  const BridgeEvent corrected = resultOf(transport("locate", "01:00:00:00", 7));
  EXPECT_EQ(corrected.message, kExpired);
  EXPECT_EQ(resultOf(transport("locate", "01:00:00:00", 8)).phase, "received");
}

TEST_F(IntakeTest, AnExpiredCommandResentWithItsRequestIdGetsTheEarlierRefusal) {
  auto stale = transport("play", "01:00:00:00", 4, "r-old");
  // Twice the permitted age of just under 2500 ms.
  stale.sentAtMs = clock.wallMs() - 5000;
  const BridgeEvent refused = resultOf(stale);
  EXPECT_EQ(refused.message, kExpired);

  // This command has a fresh send time and a higher sequence and would be accepted under a new
  // request id. Refusals are cached like any other result, so the old id brings back the old
  // answer.
  const BridgeEvent again = resultOf(transport("play", "01:00:00:00", 9, "r-old"));
  EXPECT_EQ(again.phase, "rejected");
  EXPECT_EQ(again.message, kExpired);
  EXPECT_EQ(again.timestampMs, refused.timestampMs);
  EXPECT_EQ(model->lastSequence(), -1) << "nothing executed, the sequence unchanged";
  EXPECT_EQ(model->trace().size(), 1u);
}

TEST_F(IntakeTest, CacheHoldsTheLast256RequestsAndTheTraceTheLast160Results) {
  for (int i = 1; i <= 257; ++i) {
    // The commands bypass deliver so that all 257, one more than the cache holds, are waiting
    // before a single wake-up.
    queue.add(transport("locate", "01:00:00:00", i, "r-" + std::to_string(i)));
  }
  wakeUp.post();
  scheduler->runPending();
  EXPECT_EQ(takeEvents().size(), 2u * 257u);  // received and complete
  EXPECT_EQ(model->requestResults().size(), 256u);
  EXPECT_EQ(model->requestOrder().size(), 256u);
  // The 257th request pushed out the oldest, r-1.
  EXPECT_EQ(model->requestOrder().front(), "r-2");
  EXPECT_FALSE(model->requestResults().contains("r-1"));
  EXPECT_EQ(model->trace().size(), 160u);
  // Each command leaves two records, so 160 records cover the last 80 commands: 257 - 80 + 1 =
  // 178.
  EXPECT_EQ(model->trace().front().at("request"), "r-178");
  EXPECT_EQ(model->trace().back().at("request"), "r-257");

  // The evicted first request is executed anew; a held one is answered.
  EXPECT_EQ(resultOf(transport("locate", "01:00:00:00", 300, "r-1")).phase, "received");
  EXPECT_EQ(model->requestOrder().back(), "r-1");
  // Storing r-1 again makes it the newest entry and evicts r-2, so r-3 is now the oldest.
  EXPECT_EQ(model->requestOrder().front(), "r-3");
  const BridgeEvent held = resultOf(transport("locate", "01:00:00:00", 301, "r-3"));
  // The stored event carries the sequence of the original command, 3, and not the 301 of the
  // resend.
  EXPECT_EQ(held.sequence, 3);
}

TEST_F(IntakeTest, ReportingAgainForAHeldRequestKeepsItsPlace) {
  model->reportResult(transport("locate", "01:00:00:00", 1, "r-a"), "received", true, "one");
  model->reportResult(transport("locate", "01:00:00:00", 2, "r-b"), "received", true, "two");
  // The second report for r-a replaces its result but adds no second entry to the order. With a
  // duplicate there, the order and the map would differ in size, and eviction would no longer
  // match the requests held.
  model->reportResult(transport("locate", "01:00:00:00", 1, "r-a"), "complete", true, "three");
  EXPECT_THAT(model->requestOrder(), ElementsAre("r-a", "r-b"));
  EXPECT_EQ(model->requestResults().at("r-a").phase, "complete");
  EXPECT_EQ(model->requestResults().at("r-a").message, "three");
}

TEST_F(IntakeTest, TraceRecordsSayNoneForAbsentFields) {
  BridgeCommand bare;
  bare.type = "transport";
  // Called directly, because intake would refuse a command this bare with its own message.
  model->reportResult(bare, "failed", false, "why");
  const auto& record = model->trace().back();
  EXPECT_EQ(record.at("request"), "\u2014");
  EXPECT_EQ(record.at("action"), "\u2014");
  EXPECT_EQ(record.at("requestedTC"), "\u2014");
  EXPECT_EQ(record.at("atMs").find_first_not_of("0123456789"), std::string::npos);
  // Milliseconds since 1970 have 13 digits from 2001 until 2286, so a value in seconds would fail
  // here.
  EXPECT_EQ(record.at("atMs").size(), 13u);
  EXPECT_TRUE(model->requestResults().empty()) << "nothing to cache without a requestId";
}

TEST_F(IntakeTest, RecordActionsAlsoGetARecordResultForRefusalsAndCompletion) {
  // A refusal: both events, the same but for the type.
  auto refused = transport("record-stop", "01:00:00:00", 0, "r-rec");
  // Any refusal would do; an unsupported protocol version gives the metadata one.
  refused.protocolVersion = 1;
  deliver(refused);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "command-result");
  EXPECT_EQ(events[1].type, "record-result");
  EXPECT_EQ(events[1].ok, false);
  EXPECT_EQ(events[1].message, kMetadata);
  // Each event has its own number, so that field and the type are levelled before the rest is
  // compared.
  BridgeEvent sameButType = events[1];
  sameButType.type = "command-result";
  sameButType.eventSequence = events[0].eventSequence;
  EXPECT_EQ(sameButType, events[0]);

  // Answered from the cache: both again.
  deliver(transport("record-stop", "01:00:00:00", 1, "r-rec"));
  EXPECT_THAT(takeEventTypes(), ElementsAre("command-result", "record-result"));

  // "received" and "locate-sent" never give a record-result.
  applications.applications = {{std::nullopt, "Pro Tools", 4242}};
  deliver(transport("record-start", "01:00:00:00", 2, "r-start"));
  // Both events are command-results: "received" and then "locate-sent".
  EXPECT_THAT(takeEventTypes(), ElementsAre("command-result", "command-result"));
  deliver(transport("record-start", "01:00:00:00", 3, "r-start"));
  // The cache holds only the latest result for r-start, so the repeat gives one event where the
  // first run gave two.
  EXPECT_THAT(takeEventTypes(), ElementsAre("command-result"));

  // A completion does (reported the way the transport reports it).
  model->reportResult(transport("record-stop", "01:00:00:00", 4, "r-done"), "complete", true,
                      "F12 sent once to leave record");
  EXPECT_THAT(takeEventTypes(), ElementsAre("command-result", "record-result"));
  EXPECT_EQ(model->trace().back().at("phase"), "complete");
}

TEST_F(IntakeTest, DropFrameTimecodesFollowTheConfiguredRate) {
  // SetUp has already started a model at 24 fps, so it is replaced by one at the drop-frame rate.
  model.reset();
  startAsMaster(CWTimebase::fps2997DF);
  // Drop-frame counting skips frames 00 and 01 at the start of each minute except every tenth.
  // 00:01:00;00 therefore does not exist and ;02 is the first frame of that minute.
  EXPECT_EQ(resultOf(transport("locate", "00:01:00;00", 1)).message, kInvalid);
  const BridgeEvent accepted = resultOf(transport("locate", "00:01:00;02", 2));
  EXPECT_EQ(accepted.phase, "received");
  EXPECT_EQ(state().requestedTimecode, "00:01:00;02");
}

TEST_F(IntakeTest, UnknownTypesAreCountedButNotAnswered) {
  scheduler->advance(9s);  // the page link has lapsed
  // Discards what was sent while time passed, so that the later check for no events concerns the
  // ping alone.
  takeEvents();
  EXPECT_FALSE(state().safariConnected);
  BridgeCommand ping;
  ping.type = "ping";
  const auto before = state().webCommandsReceived;
  deliver(ping);
  EXPECT_THAT(takeEvents(), IsEmpty());
  EXPECT_EQ(state().webCommandsReceived, before + 1);
  // Even a command of unknown type shows that the page is alive and restores the link.
  EXPECT_TRUE(state().safariConnected);
  // This counter leaves the ping out; only webCommandsReceived includes it.
  EXPECT_EQ(state().commandsReceived, 0);
}

TEST_F(IntakeTest, CommandsRunInQueueOrderInOneDrain) {
  // All five are queued before the one wake-up, so a drain that took a single command per wake-up
  // would fail.
  for (int i = 1; i <= 5; ++i) queue.add(transport("locate", "01:00:00:00", i));
  wakeUp.post();
  scheduler->runPending();
  std::vector<std::int64_t> sequences;
  for (const auto& event : takeEvents()) {
    // Leaves out the completions, which would otherwise list each sequence twice.
    if (event.phase == "received") sequences.push_back(*event.sequence);
  }
  // This checks order and completeness together: a command run too early would make the lower
  // sequences after it expire.
  EXPECT_THAT(sequences, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(queue.entries, IsEmpty());
}

TEST_F(IntakeTest, MemoryStaysConstantOverAHundredThousandCommands) {
  // Without an extension every event is refused at once, before any JSON is
  // made, and without MIDI ports nothing waits on a send: the cost left is
  // intake's own.
  catalogue.entries.clear();
  // Every attempt to open a port fails with this error.
  ports.refusal = MidiError{.code = 17, .description = "no MIDI in this test"};
  // The model from SetUp was started with an extension and ports, so a new one has to start under
  // the changed settings.
  model.reset();
  startAsMaster();
  for (int i = 0; i < 100'000; ++i) {
    // Every third command repeats the number before it: i = 3, 4, 5 gives 3, 4, 4, and the second
    // 4 is refused as expired.
    const std::int64_t sequence = i % 3 == 2 ? i - 1 : i;  // some duplicates and expiries
    // Every seventh command has a timecode that cannot be parsed, so refusals of both kinds mix
    // with accepted commands.
    queue.add(transport(i % 2 ? "locate" : "record-stop", i % 7 ? "01:00:00:00" : "bad", sequence));
    // Drains after every 100 commands. The last index, 99,999, also ends a batch, so nothing is
    // left in the queue.
    if (i % 100 == 99) {
      wakeUp.post();
      scheduler->runPending();
      std::lock_guard lock(dispatch->mutex);
      // Empties the test's own message list under its lock, so that it does not grow over the run.
      dispatch->messages.clear();
    }
  }
  // Accepted and refused commands are all counted, while the cache and the trace stay at their
  // limits.
  EXPECT_EQ(state().commandsReceived, 100'000);
  EXPECT_EQ(model->requestResults().size(), 256u);
  EXPECT_EQ(model->requestOrder().size(), 256u);
  EXPECT_EQ(model->trace().size(), 160u);
}

}  // namespace
}  // namespace cuewright::testing
