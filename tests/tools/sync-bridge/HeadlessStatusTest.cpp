// The headless status lines, drawn from the controller's published fields.

#include "HeadlessStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BridgeFixture.h"
#include "ScopedEnvironment.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Collects what HeadlessStatus writes while the bridge fixture drives the model with a simulated
// clock and scheduler. No line appears before follow is called, so a test can arrange the starting
// state first.
class HeadlessStatusTest : public BridgeTest {
 protected:
  // The lines without their time stamps.
  std::vector<std::string> takeLines() {
    // Returns the lines since the last call and empties the list, so each expectation covers just
    // one step.
    std::vector<std::string> texts;
    for (const auto& line : lines) {
      EXPECT_THAT(line, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                     "\\.[0-9]{3} .*\n"));
      // The stamp is 23 characters and a space, and the line ends in a newline. "2023-11-14
      // 22:13:20.007 mode: off" with its newline is 34 long, so 9 characters are taken from
      // position 24: "mode: off".
      texts.push_back(line.substr(24, line.size() - 25));
    }
    lines.clear();
    return texts;
  }

  // Declared before status, whose callback appends to it, so it outlives that object.
  std::vector<std::string> lines;
  HeadlessStatus status{clock, [this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(HeadlessStatusTest, StartsWithTheStateThenFollowsEachChange) {
  // Set before start, so that the first attempt to open the ports already fails.
  ports.refusal = MidiError{.code = 17, .description = "no server"};
  start();
  status.follow(*model);
  // On following, each field is written once, in this fixed order, even those still at their
  // resting value.
  EXPECT_THAT(takeLines(),
              ElementsAre("status: MIDI error: no server", "mode: off", "MIDI ports: missing",
                          "page: not connected", "Pro Tools: not running", "timecode: not fresh",
                          "clock: stopped"));

  deliver(configure("protools-master"));
  EXPECT_THAT(takeLines(),
              ElementsAre("page: connected", "mode: protools-master",
                          "status: protools-master \u00B7 clock from Pro Tools \u00B7 waiting for "
                          "MTC"));

  // Both changes stay unseen until simulated time moves on and the bridge looks again.
  applications.applications = {{std::nullopt, "Pro Tools", 7}};
  ports.refusal.reset();
  scheduler->advance(2000ms);
  EXPECT_THAT(takeLines(),
              ElementsAre("Pro Tools: running", "MIDI ports: ready",
                          "status: Connections refreshed \u00B7 PT MTC return required in both "
                          "modes"));
  // Ten simulated seconds have now passed without a message from the page, which is enough for it
  // to count as gone.
  scheduler->advance(8000ms);
  EXPECT_THAT(takeLines(), ElementsAre("page: not connected"));
}

TEST_F(HeadlessStatusTest, NamesTheConnectedWorkstationOnceWhileNothingChanges) {
  start();
  status.follow(*model);
  // Drops the opening lines, which the first test covers.
  takeLines();
  // This text is what appears before the client's name in the workstation line further down.
  ports.backend->callPeers("JACK client");
  ports.loopback->connectPeer({"ardour", 0});
  scheduler->runPending();
  EXPECT_THAT(takeLines(), ElementsAre("Ardour: running"));
  // Several refreshes pass in this time, and none may repeat the line.
  scheduler->advance(6000ms);
  EXPECT_THAT(takeLines(), IsEmpty());
  // Another takes its place.
  ports.loopback->connectPeer({"Qtractor", 0});
  // The newcomer connects before the old one leaves and the scheduler runs only after both, so the
  // change shows as one line, with no "Ardour: not running" in between.
  ports.loopback->disconnectPeer("ardour");
  scheduler->runPending();
  EXPECT_THAT(takeLines(), ElementsAre("workstation: Qtractor (JACK client Qtractor)"));
  ports.loopback->disconnectPeer("Qtractor");
  scheduler->runPending();
  EXPECT_THAT(takeLines(), ElementsAre("Qtractor: not running"));
}

TEST_F(HeadlessStatusTest, SaysADeliveryErrorOnceAndTheRecoveryOnce) {
  start();
  status.follow(*model);
  takeLines();
  // Finishes the waiting deliveries with this error; called without an argument it finishes them
  // successfully.
  completeDeliveries("No browser extension is connected to the bridge.");
  EXPECT_THAT(takeLines(), ElementsAre("event delivery: Browser return channel: No browser "
                                       "extension is connected to the bridge."));
  // Each round sends and fails again with the same text, which must stay silent.
  for (int i = 0; i < 3; ++i) {
    model->sendStatus();
    completeDeliveries("No browser extension is connected to the bridge.");
  }
  EXPECT_THAT(takeLines(), IsEmpty());
  model->sendStatus();
  completeDeliveries();
  EXPECT_THAT(takeLines(), ElementsAre("event delivery: ok"));
  // Two different errors in a row give a line each: a line depends on the text having changed, not
  // just on success turning into failure.
  model->sendStatus();
  completeDeliveries("Broken pipe");
  model->sendStatus();
  completeDeliveries("No browser extension is connected to the bridge.");
  EXPECT_THAT(takeLines(),
              ElementsAre("event delivery: Browser return channel: Broken pipe",
                          "event delivery: Browser return channel: No browser extension is "
                          "connected to the bridge."));
}

TEST_F(HeadlessStatusTest, StopsFollowingWithItsLife) {
  start();
  {
    // The fixture's own status never follows the model in this test, so any line must come from
    // this one.
    HeadlessStatus shortLived(clock, [this](std::string_view line) { lines.emplace_back(line); });
    shortLived.follow(*model);
  }
  // Clears the opening lines after the object is gone. The configure message that follows changes
  // the model, and a subscription left behind would then call into a destroyed object.
  lines.clear();
  deliver(configure("protools-master"));
  EXPECT_THAT(lines, IsEmpty());
}

TEST(HeadlessStatusTimestamp, IsLocalTimeWithMilliseconds) {
  // The stamp is in local time, so the zone is fixed first and tzset makes the C library read it
  // again.
  ScopedEnvironment zone("TZ", "UTC");
  ::tzset();
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'007));
  // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on that day, and the remaining 7 ms are
  // padded to three digits. The final space is part of the stamp.
  EXPECT_EQ(HeadlessStatus::timestamp(at), "2023-11-14 22:13:20.007 ");
}

}  // namespace
}  // namespace cuewright::testing
