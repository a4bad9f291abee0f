// End to end over a real JACK server: the page drives the simulated
// workstation through the headless bridge and follows its clock, at every
// frame rate; the workstation as master; a rate mismatch; the server going
// away under a running bridge and coming back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "EndToEndSupport.h"
#include "JackTestSupport.h"
#include "midi/codec/MMCCodec.h"

namespace cuewright::testing {
namespace {

using ::testing::SizeIs;

// Compared whole against the status message, so a change to the bridge's wording, even to its
// middle dot, must be made here too.
constexpr const char* kMismatch =
    "Bridge 1.0.0 \u00B7 Timebase mismatch: select the same frame rate and DF/NDF in PT and CW";
constexpr const char* kLocateFailed = "MIDI could not send the locate.";

// The test's own JACK server, from tools/with-jack.sh, for the children.
Environment sharedServer() {
  // Adds no variables, unlike the private-server test, which names its server to its children
  // explicitly.
  return {};
}

// Gives each test a bridge and a page sharing one fresh container folder. The simulator is left to
// the test, since its rate and arguments differ from case to case.
class JackEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    bridge = startBridge(container.path(), {"--midi", "jack"});
    page = std::make_unique<Page>(container.path());
    ASSERT_TRUE(page->connected()) << "no status event reached the relay";
    // Reaching the relay and having MIDI ports are separate states, so both are awaited. An event
    // without a connected field does not match, because an empty optional is not equal to true.
    ASSERT_TRUE(page->waitFor([](const BridgeEvent& e) {
      return e.type == "status" && e.connected == true;
    })) << "the bridge has no JACK ports";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, hence the null check on the bridge.
    // The simulator goes first, and the bridge must then answer SIGTERM with exit status 0, which
    // makes an orderly shutdown part of every test here.
    simulator.reset();
    if (bridge) {
      bridge->signal(SIGTERM);
      EXPECT_EQ(bridge->wait(), 0);
    }
  }

  // A failed ASSERT returns from this helper only. The calling test carries on with a null
  // simulator unless it checks HasFatalFailure itself.
  void startSimulatorAt(const Rate& rate, std::vector<std::string> extra = {}) {
    simulator = startConnectedSimulator(rate, std::move(extra), sharedServer());
    ASSERT_TRUE(simulator) << "the simulator did not connect to the bridge";
  }

  // Declared first and so destroyed last, after the page and the processes that were given its
  // path.
  TemporaryDirectory container;
  std::unique_ptr<ChildProcess> bridge;
  std::unique_ptr<Page> page;
  std::unique_ptr<ChildProcess> simulator;
};

TEST_F(JackEndToEnd, CuewrightMasterLocatesPlaysPausesAndStopsAtEveryRate) {
  // Shared by all passes of the loop, so plays and round trips add up across the rates.
  TransportRun run;
  for (const Rate& rate : kRates) {
    SCOPED_TRACE(rate.simName);
    startSimulatorAt(rate);
    driveTheTransport(*page, rate, run);
    // Stops here if starting the simulator or driving the transport failed, before the pointer
    // below is used.
    ASSERT_FALSE(HasFatalFailure());
    simulator->terminate();
    simulator.reset();
  }
  // A total for the whole loop, not for one rate; the PipeWire run expects 2 from its two rates.
  EXPECT_EQ(run.playsSent, 6);
  // The passes above may yield no round trip at all. One more simulator is then played until there
  // is one, so that the final check has something to judge.
  if (run.roundTrips.empty()) {
    startSimulatorAt(kRates[2]);
    playUntilARoundTrip(*page, kRates[2], run);
  }
  expectRoundTrips(run);
}

TEST_F(JackEndToEnd, ProToolsMasterIsFollowedUntilItStops) {
  const Rate& rate = kRates[2];  // 25
  // Set before the simulator starts, so that its first timecode already meets the right mode and
  // timebase.
  const auto configured = page->configure("protools-master", rate.timebase);
  ASSERT_TRUE(configured && configured->ok == true);
  startSimulatorAt(rate, {"--start", "00:10:00:00", "--play"});

  // The clock is followed: quarter frames, running, advancing.
  std::vector<std::int64_t> frames;
  // The predicate also collects: it stores the frame of each matching event and ends the wait at
  // ten. A timecode that cannot be converted becomes -1, which then fails the start check or
  // breaks the ascending order.
  ASSERT_TRUE(page->waitFor([&](const BridgeEvent& e) {
    if (isMtc(e) && e.source == "quarter-frame" && e.running == true) {
      frames.push_back(frameOf(e, rate.timebase).value_or(-1));
    }
    return frames.size() >= 10;
  }));
  // At 25 frames per second 00:10:00:00 is frame 10 * 60 * 25 = 15000. The order check below
  // accepts repeated frames but no step back.
  EXPECT_GE(frames.front(), frameOf("00:10:00:00", rate.timebase));
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));

  // MMC from the workstation is reported (a peer stands for its MMC output).
  auto peer = JackPeer::open("e2e-workstation-mmc");
  ASSERT_TRUE(peer && peer->connectToBridge());
  const auto stopBytes = MMCCodec::commandMessage(MMCAction::stop, 0x7F);
  std::optional<BridgeEvent> mmc;
  // Sends the stop up to ten times, waiting one resend interval after each, so a single unanswered
  // send does not fail the test.
  for (int attempt = 0; attempt < 10 && !mmc; ++attempt) {
    peer->send(Bytes(stopBytes.begin(), stopBytes.end()));
    mmc = page->waitFor([](const BridgeEvent& e) { return e.type == "mmc"; }, kResendInterval);
  }
  ASSERT_TRUE(mmc);
  EXPECT_EQ(mmc->action, "stop");
  EXPECT_EQ(mmc->source, "mmc");
  EXPECT_EQ(mmc->running, false);

  // The simulator goes away: one mtc-stop, and no second one over the next
  // two heartbeats.
  ASSERT_TRUE(page->waitFor([&](const BridgeEvent& e) { return isMtc(e) && e.running == true; }))
      << "the clock runs again after the MMC";
  simulator->terminate();
  const auto stop = page->waitFor([](const BridgeEvent& e) { return e.type == "mtc-stop"; });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->action, "pause");
  EXPECT_EQ(stop->source, "clock-timeout");
  EXPECT_EQ(stop->running, false);
  // Marks where the events after the stop begin; mtc events before this index are legitimate.
  const std::size_t after = page->events.size();
  int statuses = 0;
  // The counter rises only for status events, because && skips it for other types.
  ASSERT_TRUE(
      page->waitFor([&](const BridgeEvent& e) { return e.type == "status" && ++statuses == 2; }));
  for (std::size_t i = after; i < page->events.size(); ++i) {
    EXPECT_NE(page->events[i].type, "mtc-stop");
    EXPECT_NE(page->events[i].type, "mtc");
  }
}

TEST_F(JackEndToEnd, ARateMismatchIsReportedAndNotFollowed) {
  const auto configured = page->configure("protools-master", CWTimebase::fps25);
  ASSERT_TRUE(configured && configured->ok == true);
  startSimulatorAt(kRates[1], {"--play"});  // 24 frames per second
  // Only statuses with the exact mismatch text count towards the five. The scan afterwards covers
  // everything the page has recorded, so even one mtc event before the first mismatch fails the
  // test.
  int mismatches = 0;
  ASSERT_TRUE(page->waitFor([&](const BridgeEvent& e) {
    return e.type == "status" && e.message == kMismatch && ++mismatches == 5;
  }));
  for (const auto& e : page->events) EXPECT_NE(e.type, "mtc");
}

TEST(JackEndToEndServer, TheBridgeOutlivesItsServerAndTakesNewPortsFromTheNextOne) {
  TemporaryDirectory container;
  // Private because this test kills it; the process ID in the name keeps simultaneous runs apart.
  PrivateJackServer server("cuewright-e2e-" + std::to_string(::getpid()));
  ASSERT_TRUE(server.start());
  // The first variable selects the server. The second stops the JACK library from launching one by
  // itself, which would spoil the phase in which none may run.
  const Environment onServer = {{"JACK_DEFAULT_SERVER", server.name()},
                                {"JACK_NO_START_SERVER", "1"}};
  auto bridge = startBridge(container.path(), {"--midi", "jack"}, onServer);
  Page page(container.path());
  const auto connectedIs = [](bool connected) {
    // Captures the flag by value, since the returned predicate outlives this call.
    return [connected](const BridgeEvent& e) {
      return e.type == "status" && e.connected == connected;
    };
  };
  ASSERT_TRUE(page.waitFor(connectedIs(true)));
  ASSERT_TRUE(page.configure("cuewright-master", CWTimebase::fps25));

  server.kill(SIGTERM);
  EXPECT_TRUE(bridge->running());
  ASSERT_TRUE(page.waitFor(connectedIs(false))) << "the lost ports were never let go";
  // Transport that needs MIDI fails while no server runs.
  std::vector<BridgeEvent> outcomes;
  // Play is expected to fail with the locate message as well, so all three outcomes are held to
  // the same text.
  for (const char* action : {"locate", "play", "locate"}) {
    const auto requestId = page.transport(action, "01:00:00:00");
    ASSERT_TRUE(requestId);
    // Matching the request ID keeps an earlier command's result from being taken for this one, and
    // "received" is passed over as a mere acknowledgement.
    const auto outcome = page.waitFor([&](const BridgeEvent& e) {
      return e.type == "command-result" && e.requestId == requestId && e.phase != "received";
    });
    ASSERT_TRUE(outcome);
    outcomes.push_back(*outcome);
  }
  // Looks through all recorded results, not just the three outcomes, to catch a success reported
  // beside a failure.
  for (const auto& e : page.events) {
    if (e.type == "command-result") {
      EXPECT_NE(e.phase, "complete") << "no success without MIDI";
    }
  }
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.phase, "failed");
    EXPECT_EQ(outcome.message, kLocateFailed);
  }
  EXPECT_TRUE(bridge->running());

  // A server under the same name: the next heartbeat takes new ports.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(page.waitFor(connectedIs(true)));
  // Exactly two ports, so none from before the restart may linger beside the new ones.
  EXPECT_THAT(bridgePortsOn(onServer), SizeIs(2u));
  const auto requestId = page.transport("locate", "01:00:00:00");
  ASSERT_TRUE(requestId);
  const auto located = page.waitFor([&](const BridgeEvent& e) {
    return e.type == "command-result" && e.requestId == requestId && e.phase != "received";
  });
  ASSERT_TRUE(located);
  EXPECT_EQ(located->phase, "complete");
  EXPECT_TRUE(bridge->running()) << "the same process throughout";

  bridge->signal(SIGTERM);
  EXPECT_EQ(bridge->wait(), 0);
}

}  // namespace
}  // namespace cuewright::testing
