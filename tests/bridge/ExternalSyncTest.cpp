// External Sync configuration: checks, the silent "off", the reset only on a
// real change, what is applied, and the "configured" and "status" answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BridgeFixture.h"

namespace cuewright::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends configure commands through the bridge fixture, then checks the model's state and the
// events it raised. An applied configuration is answered with "configured" and then "status", a
// refused one with a single "configured" whose ok is false, and an "off" from a client that is not
// active with nothing at all. The last accepted transport sequence serves as the marker of a
// reset: tests raise it with a transport command and look whether it survives or falls back to -1.
// Taking the events also empties the list, so tests do so before the command whose answers they
// count.
constexpr const char* kMetadata =
    "Missing protocol/client/request metadata. Update CW and the browser extension to "
    "Bridge 1.0.0.";
constexpr const char* kUnsupported =
    "Unsupported frame rate. Use 23.976, 24, 25, 29.97 or 30 fps; DF only at 29.97.";
constexpr const char* kNoSession = "CW did not send a session ID. Reload the session.";

class ConfigureTest : public BridgeTest {
 protected:
  void SetUp() override {
    start();
    // Drops what the start itself raised, so that the event counts below cover only the commands a
    // test delivers.
    takeEvents();
  }

  // Raises lastSequence through an accepted transport command.
  void acceptTransport(std::int64_t sequence) {
    // Older answers go first; otherwise at(0) below could be the answer to a configure instead of
    // the one to this command.
    takeEvents();
    // Accepted only in mode "cuewright-master", so a test has to configure that mode before it
    // calls this helper.
    deliver(transport("locate", "01:00:00:00", sequence));
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(takeEvents().at(0).phase, "received");
  }
};

TEST_F(ConfigureTest, ProToolsMasterIsAppliedAndAnsweredWithConfiguredThenStatus) {
  auto command = configure("protools-master", "A", "S", payload(CWTimebase::fps25));
  deliver(command);
  EXPECT_EQ(state().mode, "protools-master");
  EXPECT_EQ(model->activeClientId(), "A");
  EXPECT_EQ(model->activeSessionId(), "S");
  EXPECT_EQ(model->configuredTimebase(), CWTimebase::fps25);
  EXPECT_EQ(model->midi()->timebaseHint(), CWTimebase::fps25);
  EXPECT_EQ(state().detectedTimebase, "25.000 NDF");
  const char* status = "protools-master \u00B7 clock from Pro Tools \u00B7 waiting for MTC";
  EXPECT_EQ(state().statusText, status);

  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  BridgeEvent expected("configured");
  expected.connected = true;
  expected.running = false;
  expected.action = "protools-master";
  expected.source = "protools-master";
  expected.deviceId = 127;
  expected.timestampMs = clock.wallMs();
  expected.message = status;
  expected.requestId = command.requestId;
  expected.clientId = "A";
  expected.sessionId = "S";
  expected.ok = true;
  expected.timebase = payload(CWTimebase::fps25);
  expected.bridgeVersion = "1.0.0";
  expected.replyToClientId = "A";
  // Copied from the answer itself, so the comparison below does not pin the number.
  expected.eventSequence = events[0].eventSequence;
  expected.bridgeInstanceId = model->dispatcher()->instanceId();
  expected.extensionBundleIdentifier = config::kExtensionBundleId;
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(events[1].type, "status");
  // The status event puts the bridge version before the same text that "configured" carries bare.
  EXPECT_EQ(events[1].message, std::string("Bridge 1.0.0 \u00B7 ") + status);
  EXPECT_EQ(events[1].source, "protools-master");
  EXPECT_EQ(events[1].clientId, "A");
  // Only "configured" reports an outcome; a status has no ok, neither true nor false.
  EXPECT_FALSE(events[1].ok.has_value());
}

TEST_F(ConfigureTest, TheSameConfigurationAgainDoesNotResetButIsAnsweredAgain) {
  deliver(configure("cuewright-master"));
  takeEvents();
  // Gives a reset something to wipe: 7 would become -1.
  acceptTransport(7);
  deliver(configure("cuewright-master"));
  EXPECT_EQ(model->lastSequence(), 7);
  EXPECT_THAT(takeEventTypes(), ElementsAre("configured", "status"));
}

// The cases share one model, so each starts from the device ID the last one left: 5 is taken, 200
// and -1 leave it at 5, 0 and 127 are taken, and 128 leaves it at 127.
TEST_F(ConfigureTest, ADeviceIdFrom0To127IsTakenWithoutAReset) {
  deliver(configure("cuewright-master"));
  acceptTransport(3);
  struct Case {
    std::int64_t deviceId;
    std::uint8_t after;
  };
  for (const Case c :
       {Case{5, 5}, Case{200, 5}, Case{-1, 5}, Case{0, 0}, Case{127, 127}, Case{128, 127}}) {
    SCOPED_TRACE(c.deviceId);
    auto command = configure("cuewright-master");
    command.deviceId = c.deviceId;
    deliver(command);
    EXPECT_EQ(model->midi()->mmcDeviceID.load(), c.after);
    // Still the 3 from before the loop: a new device ID alone does not count as a changed
    // configuration.
    EXPECT_EQ(model->lastSequence(), 3);
    const auto events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    // The answer names the ID in effect, not the one asked for: a request for 200 is answered with
    // 5.
    EXPECT_EQ(events[0].deviceId, c.after);
  }
}

TEST_F(ConfigureTest, ARealChangeResets) {
  struct Case {
    const char* name;
    BridgeCommand command;
  };
  // Each command differs from the base configuration in mode, client, session or timebase. The
  // last row changes rate and flag together, because drop frame is supported only at 29.97.
  const std::vector<Case> cases = {
      {"mode", configure("protools-master")},
      {"client", configure("cuewright-master", "client-B")},
      {"session", configure("cuewright-master", kClientA, "session-T")},
      {"rate", configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps30))},
      {"drop frame",
       configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps2997DF))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old model goes before a new one starts, so no case inherits the sequence or the mode of
    // the one before.
    model.reset();
    start();
    deliver(configure("cuewright-master"));
    acceptTransport(9);
    deliver(c.command);
    // The value after a reset; a 9 here would mean that the change was applied while the old
    // sequence stayed in force.
    EXPECT_EQ(model->lastSequence(), -1);
    EXPECT_FALSE(state().mtcRunning);
    EXPECT_EQ(model->lastMTCUptime(), 0u);
    EXPECT_EQ(model->lastInputUptime(), 0u);
    EXPECT_FALSE(model->recordRequested());
    EXPECT_THAT(takeEventTypes(), ElementsAre("configured", "status"));
  }
}

// An "off" from client B, or from no named client, must not end the session that client A holds.
// The same command from A ends it and clears client, session and sequence.
TEST_F(ConfigureTest, OffIsReservedToTheActiveClient) {
  deliver(configure("cuewright-master"));
  acceptTransport(4);
  takeEvents();
  const auto before = state();

  deliver(configure("off", "B", std::nullopt));
  deliver(configure("off", std::nullopt, std::nullopt));
  // Not even a refusal is sent, unlike for the other commands that are turned down.
  EXPECT_THAT(takeEvents(), IsEmpty());
  EXPECT_EQ(state().mode, "cuewright-master");
  EXPECT_EQ(state().statusText, before.statusText);
  EXPECT_EQ(model->activeClientId(), kClientA);
  EXPECT_EQ(model->lastSequence(), 4);

  const auto off = configure("off", kClientA, std::nullopt);
  deliver(off);
  EXPECT_EQ(state().mode, "off");
  EXPECT_FALSE(model->activeClientId());
  EXPECT_FALSE(model->activeSessionId());
  EXPECT_EQ(model->lastSequence(), -1);
  EXPECT_EQ(state().statusText, "External Sync off");
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "configured");
  EXPECT_EQ(events[0].ok, true);
  EXPECT_EQ(events[0].action, "off");
  // The "off" named no session and the active one is cleared, so the answer has none to report.
  EXPECT_FALSE(events[0].sessionId.has_value());
}

TEST_F(ConfigureTest, AConfigureWithoutModeIsAnOff) {
  deliver(configure("protools-master"));
  takeEvents();
  deliver(configure(std::nullopt));
  EXPECT_EQ(state().mode, "off");
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  // The answer echoes the mode as it was sent, here none, although the model's own mode has become
  // "off".
  EXPECT_FALSE(events[0].action.has_value());
  EXPECT_EQ(events[0].message, "External Sync off");
}

// A refusal answers with "configured", ok false, and changes only the status text.
struct RefusalCase {
  const char* name;
  // Spoils one field of a command that would otherwise be applied.
  std::function<void(BridgeCommand&)> change;
  const char* message;
};

class ConfigureRefusalTest : public ConfigureTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConfigureRefusalTest, ChangesNothingButTheStatusText) {
  deliver(configure("protools-master", "A", "S"));
  takeEvents();
  // Asks for another mode and for 25 instead of 24 fps, so a refusal that applied part of the
  // command would show in the checks below.
  auto command = configure("cuewright-master", "A", "S", payload(CWTimebase::fps25));
  GetParam().change(command);
  deliver(command);
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "configured");
  EXPECT_EQ(events[0].ok, false);
  EXPECT_EQ(events[0].message, GetParam().message);
  // Action and reply address come from the refused command, even where the client is absent or
  // empty; source and timebase describe the configuration still in force.
  EXPECT_EQ(events[0].action, command.mode);
  EXPECT_EQ(events[0].replyToClientId, command.clientId);
  EXPECT_EQ(events[0].source, "protools-master");
  EXPECT_EQ(events[0].timebase, payload(CWTimebase::fps24));
  EXPECT_EQ(state().statusText, GetParam().message);
  EXPECT_EQ(state().mode, "protools-master");
  EXPECT_EQ(model->activeClientId(), "A");
  EXPECT_EQ(model->configuredTimebase(), CWTimebase::fps24);
}

using Cmd = BridgeCommand;
const RefusalCase kRefusals[] = {
    {"mode_in_capitals", [](Cmd& c) { c.mode = "PROTOOLS-MASTER"; }, "Invalid External Sync mode."},
    {"unknown_mode", [](Cmd& c) { c.mode = "master"; }, "Invalid External Sync mode."},
    {"no_protocol", [](Cmd& c) { c.protocolVersion.reset(); }, kMetadata},
    {"protocol_3", [](Cmd& c) { c.protocolVersion = 3; }, kMetadata},
    {"no_client", [](Cmd& c) { c.clientId.reset(); }, kMetadata},
    {"empty_client", [](Cmd& c) { c.clientId = ""; }, kMetadata},
    {"no_request_id", [](Cmd& c) { c.requestId.reset(); }, kMetadata},
    {"no_session", [](Cmd& c) { c.sessionId.reset(); }, kNoSession},
    {"empty_session", [](Cmd& c) { c.sessionId = ""; }, kNoSession},
    {"no_timebase", [](Cmd& c) { c.timebase.reset(); }, kUnsupported},
    {"30_drop_frame",
     [](Cmd& c) {
       // Dropped frame labels belong to 30000/1001; at a true 30/1 the flag is refused.
       c.timebase = BridgeTimebasePayload{30, 1, 30, true};
     },
     kUnsupported},
    {"23976_nominal_23",
     [](Cmd& c) {
       // The nominal rate has to fit the fraction: 24000/1001 goes with 24, not 23.
       c.timebase = BridgeTimebasePayload{24000, 1001, 23, false};
     },
     kUnsupported},
    {"48_over_2",
     [](Cmd& c) {
       // Equal to 24/1 in value, yet refused: the fraction is not reduced before it is compared
       // with the supported rates.
       c.timebase = BridgeTimebasePayload{48, 2, 24, false};
     },
     kUnsupported},
};

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Configure, ConfigureRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigureTest, SupportedRatesAreShownWithThreeDecimals) {
  struct Case {
    BridgeTimebasePayload timebase;
    const char* shown;
  };
  // The fractions are shown rounded: 30000/1001 is 29.97002..., shown as "29.970", with the flag
  // alone choosing between DF and NDF.
  for (const Case& c :
       {Case{{30000, 1001, 30, true}, "29.970 DF"}, Case{{30000, 1001, 30, false}, "29.970 NDF"},
        Case{{24000, 1001, 24, false}, "23.976 NDF"}, Case{{24, 1, 24, false}, "24.000 NDF"},
        Case{{25, 1, 25, false}, "25.000 NDF"}, Case{{30, 1, 30, false}, "30.000 NDF"}}) {
    SCOPED_TRACE(c.shown);
    deliver(configure("cuewright-master", kClientA, kSessionS, c.timebase));
    EXPECT_EQ(state().detectedTimebase, c.shown);
    EXPECT_EQ(model->configuredTimebase(), c.timebase.timebase());
    EXPECT_EQ(takeEvents().at(0).ok, true);
  }
}

TEST_F(ConfigureTest, OffNeedsNoSessionAndAnEmptyRequestIdIsAccepted) {
  auto off = configure("off", "A", std::nullopt);
  // Empty is not missing: an absent request ID is refused, while an empty one passes and is echoed
  // as it is.
  off.requestId = "";
  deliver(off);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ok, true);
  EXPECT_EQ(events[0].requestId, "");
}

TEST_F(ConfigureTest, AppliedWithoutMidiPortsToo) {
  // Set before the model is made anew, so that the new one starts without its ports.
  ports.refusal = MidiError{.code = 17, .description = "no server"};
  model.reset();
  start();
  takeEvents();
  auto command = configure("cuewright-master", "A", "S", payload(CWTimebase::fps2997DF));
  command.deviceId = 5;
  deliver(command);
  EXPECT_EQ(state().mode, "cuewright-master");
  EXPECT_EQ(model->configuredTimebase(), CWTimebase::fps2997DF);
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].connected, false);
  // The command asked for 5, but without ports the answer reports no device ID; mode and timebase
  // are applied all the same.
  EXPECT_FALSE(events[0].deviceId.has_value());
}

TEST_F(ConfigureTest, AResetStopsTheGeneratorOnThePorts) {
  deliver(configure("cuewright-master"));
  EXPECT_TRUE(model->midi()->hasGenerator());
  // Counted after the first configure, so the comparison below sees only what the change of mode
  // sends.
  const auto emitted = ports.backend->emitted().size();
  deliver(configure("protools-master"));
  EXPECT_EQ(ports.backend->emitted().size(), emitted) << "no MMC Stop without a record request";
}

}  // namespace
}  // namespace cuewright::testing
