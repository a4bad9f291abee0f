// The transport intake checks on their own: one valid command changed one
// way or two, and the verdict, with the controller's facts as a test sets
// them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "IntakeTexts.h"
#include "bridge/TransportIntake.h"

namespace cuewright::testing {
namespace {

using Outcome = TransportVerdict::Outcome;

using namespace intaketext;
// Runs the transport check without a controller: each case takes a valid command and matching
// controller facts, alters one or both, and compares the verdict. Many cases break two rules at
// once, so that the message shows which check comes first. The order is metadata, active master,
// cached answer, sequence and age, then action and timecode. The time is a constant, which keeps a
// command's age exact.
constexpr std::int64_t kNowMs = 1'766'000'000'000;

// The controller's side, as each case leaves it.
struct Controller {
  std::string mode = "cuewright-master";
  std::optional<std::string> activeClientId = "client-A";
  std::optional<std::string> activeSessionId = "session-S";
  // One below the valid command's sequence of 5, so that command is just new enough.
  std::int64_t lastSequence = 4;
  CWTimebase timebase = CWTimebase::fps24;
  RequestCache answered;
};

BridgeCommand validCommand() {
  BridgeCommand command;
  command.type = "transport";
  command.action = "play";
  command.timecode = "01:00:00:00";
  command.sequence = 5;
  command.sentAtMs = kNowMs;
  command.clientId = "client-A";
  command.sessionId = "session-S";
  command.protocolVersion = 2;
  command.requestId = "r-5";
  return command;
}

struct Case {
  const char* name;
  std::function<void(BridgeCommand&, Controller&)> change;
  Outcome outcome;
  const char* message;                // of a refusal
  // Empty when the command is turned down before its sequence counts, or is answered from the
  // cache; 5 once it has passed the ordering checks, even if it is then refused.
  std::optional<std::int64_t> taken;  // the sequence the verdict moves to
};

// The verdict may point into the controller's cache, so the controller has to outlive it.
TransportVerdict verdictOf(const BridgeCommand& command, const Controller& c) {
  return checkTransport(command, {.mode = c.mode,
                                  .activeClientId = c.activeClientId,
                                  .activeSessionId = c.activeSessionId,
                                  .lastSequence = c.lastSequence,
                                  .nowMs = kNowMs,
                                  .timebase = c.timebase,
                                  .answered = c.answered});
}

void answered(Controller& c, const char* requestId) {
  c.answered.remember(requestId, BridgeEvent("command-result"));
}

using Cmd = BridgeCommand;
using Ctl = Controller;
const Case kCases[] = {
    {"valid", [](Cmd&, Ctl&) {}, Outcome::accepted, "", 5},
    // Metadata comes first, even before the master check.
    {"protocol_1_from_another_client",
     [](Cmd& m, Ctl&) {
       // Both the protocol and the client are wrong; the metadata text proves that the protocol is
       // looked at first.
       m.protocolVersion = 1;
       m.clientId = "client-B";
     },
     Outcome::rejected, kMetadata, std::nullopt},
    {"no_request_id_in_mode_off",
     [](Cmd& m, Ctl& c) {
       m.requestId.reset();
       c.mode = "off";
     },
     Outcome::rejected, kMetadata, std::nullopt},
    // Not the master: which text depends on whether a client was named.
    {"protools_master_mode", [](Cmd&, Ctl& c) { c.mode = "protools-master"; }, Outcome::rejected,
     kNotMaster, std::nullopt},
    {"no_client_in_mode_off",
     [](Cmd& m, Ctl& c) {
       // With the client missing on both sides the two would be equal, yet the command is refused
       // for its metadata.
       m.clientId.reset();
       c.mode = "off";
       c.activeClientId.reset();
     },
     Outcome::rejected, kMetadata, std::nullopt},
    {"no_active_client",
     [](Cmd&, Ctl& c) {
       c.activeClientId.reset();
       c.activeSessionId.reset();
     },
     Outcome::rejected, kNotMaster, std::nullopt},
    {"session_absent_on_both_sides",
     [](Cmd& m, Ctl& c) {
       // Two absent sessions count as a match, unlike two absent clients.
       m.sessionId.reset();
       c.activeSessionId.reset();
     },
     Outcome::accepted, "", 5},
    // A held request is answered before its sequence or age is looked at,
    // and only by the active master.
    {"answered_request_stale_and_old_sequence",
     [](Cmd& m, Ctl& c) {
       // Sequence 1 is behind 4 and the sending time is far in the past; either would refuse a new
       // command, but a repeated request still gets its stored answer.
       answered(c, "r-5");
       m.sequence = 1;
       m.sentAtMs = 0;
     },
     Outcome::answerFromCache, "", std::nullopt},
    {"answered_request_from_another_client",
     [](Cmd& m, Ctl& c) {
       // The answer is held, but it is not given to a client that is not the master.
       answered(c, "r-5");
       m.clientId = "client-B";
     },
     Outcome::rejected, kNotMaster, std::nullopt},
    {"other_request_answered", [](Cmd&, Ctl& c) { answered(c, "r-4"); }, Outcome::accepted, "", 5},
    {"sequence_equal_to_last", [](Cmd& m, Ctl&) { m.sequence = 4; }, Outcome::rejected, kExpired,
     std::nullopt},
    {"no_sequence_and_stale",
     [](Cmd& m, Ctl&) {
       // A missing sequence does not spare the command from the age check.
       m.sequence.reset();
       m.sentAtMs = 0;
     },
     Outcome::rejected, kExpired, std::nullopt},
    {"sent_2500_ms_ahead", [](Cmd& m, Ctl&) { m.sentAtMs = kNowMs + 2500; }, Outcome::rejected,
     kExpired, std::nullopt},
    {"sent_at_lowest_value",
     [](Cmd& m, Ctl&) { m.sentAtMs = std::numeric_limits<std::int64_t>::min(); }, Outcome::rejected,
     kExpired, std::nullopt},
    // Past the ordering checks the sequence is taken, whatever follows.
    {"no_timecode", [](Cmd& m, Ctl&) { m.timecode.reset(); }, Outcome::rejected, kInvalid, 5},
    {"hour_24", [](Cmd& m, Ctl&) { m.timecode = "24:00:00:00"; }, Outcome::rejected, kInvalid, 5},
    {"frame_25_at_25fps_is_out_of_range",
     [](Cmd& m, Ctl& c) {
       // At 25 fps frames run from 0 to 24, so label 25, which exists at 30 fps, is refused.
       c.timebase = CWTimebase::fps25;
       m.timecode = "01:00:00:25";
     },
     Outcome::rejected, kInvalid, 5},
    {"no_action", [](Cmd& m, Ctl&) { m.action.reset(); }, Outcome::rejected, kInvalid, 5},
    {"action_in_capitals", [](Cmd& m, Ctl&) { m.action = "Stop"; }, Outcome::rejected, kInvalid, 5},
    {"record_start", [](Cmd& m, Ctl&) { m.action = "record-start"; }, Outcome::accepted, "", 5},
};

class TransportIntakeTest : public ::testing::TestWithParam<Case> {};

TEST_P(TransportIntakeTest, Verdict) {
  const Case& c = GetParam();
  BridgeCommand command = validCommand();
  Controller controller;
  c.change(command, controller);
  const TransportVerdict verdict = verdictOf(command, controller);
  EXPECT_EQ(verdict.outcome, c.outcome);
  EXPECT_EQ(verdict.message, c.message);
  EXPECT_EQ(verdict.sequence, c.taken);
  // A timecode is handed over only with an accepted command, so callers must look at the outcome
  // before they use it.
  EXPECT_EQ(verdict.timecode.has_value(), c.outcome == Outcome::accepted);
  EXPECT_EQ(verdict.cached != nullptr, c.outcome == Outcome::answerFromCache);
  if (verdict.cached) {
    // The same object that the cache holds, not an equal copy.
    EXPECT_EQ(verdict.cached, controller.answered.find("r-5"));
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, TransportIntakeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportIntake, AnAcceptedTimecodeIsReadInTheConfiguredRate) {
  Controller controller;
  controller.timebase = CWTimebase::fps2997DF;
  BridgeCommand command = validCommand();
  // Drop frame skips labels 00 and 01 at the start of each minute not divisible by ten, so ;02 is
  // the first label of minute one and directly follows 00:00:59;29.
  command.timecode = "00:01:00;02";
  EXPECT_EQ(verdictOf(command, controller).timecode, (CWTimecode{0, 1, 0, 2}));
  command.timecode = "00:01:00;00";  // a dropped label
  EXPECT_EQ(verdictOf(command, controller).message, kInvalid);
}

}  // namespace
}  // namespace cuewright::testing
