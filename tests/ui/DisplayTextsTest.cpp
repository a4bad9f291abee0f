// The window's derived texts and state colours against their rules, one
// table per text; the first matching rule wins.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/BridgeModel.h"
#include "ui/WindowContent.h"

namespace cuewright::ui {
namespace {

// Feeds hand-built BridgePublishedState values to the static text functions of BridgeModel and to
// statusTone, and compares what comes back with literal strings and tones. Each table has a case
// struct for a row, an empty fixture that carries the row type, and a TEST_P body that copies the
// row into a fresh state and calls the functions. Nothing is shared between rows, so they may run
// in any order. Rows are filled by position, so the order of the struct fields is part of every
// table, and swapping two bool fields would still compile.
struct Link {
  bool ready;
  bool proTools;
  bool page;
  const char* mode;
};

// Sets just the four fields the status rules are tested on and leaves the rest at their defaults.
// A status rule that starts to read another field needs that field in Link and here, or its rows
// will all run with the default.
BridgePublishedState stateOf(const Link& link) {
  BridgePublishedState state;
  state.bridgeReady = link.ready;
  state.proToolsDetected = link.proTools;
  state.safariConnected = link.page;
  state.mode = link.mode;
  return state;
}

// One row fixes headline, detail and tone for the same link, so the three cannot drift apart
// unnoticed.
struct StatusCase {
  Link link;
  const char* headline;
  const char* detail;
  Tone tone;
};

class StatusTexts : public ::testing::TestWithParam<StatusCase> {};

// The checks are EXPECTs, so a row with a wrong headline still reports its detail and tone in the
// same run.
TEST_P(StatusTexts, HeadlineDetailAndColour) {
  const auto& c = GetParam();
  const auto state = stateOf(c.link);
  EXPECT_EQ(BridgeModel::statusHeadline(state), c.headline);
  EXPECT_EQ(BridgeModel::statusDetail(state), c.detail);
  EXPECT_EQ(statusTone(state), c.tone);
}

// Rows read ready, proTools, page, mode. For example {true, false, true, "off"} has the ports and
// the page but no Pro Tools, which gives "Waiting for Pro Tools" and Tone::waiting. The mode
// changes the detail only once all three flags are true; there "off" has its own sentence, and
// other modes are shown as "Connected" and their display name.
INSTANTIATE_TEST_SUITE_P(Rules, StatusTexts,
                         ::testing::Values(
                             // Without MIDI ports nothing else counts.
                             StatusCase{{false, true, true, "cuewright-master"},
                                        "Setup required",
                                        "The virtual MIDI connections could not be created.",
                                        Tone::error},
                             StatusCase{{false, false, false, "off"},
                                        "Setup required",
                                        "The virtual MIDI connections could not be created.",
                                        Tone::error},
                             StatusCase{{true, true, true, "off"},
                                        "Ready to sync",
                                        "Connected. Select External Sync in Cuewright when needed.",
                                        Tone::ok},
                             StatusCase{{true, true, true, "protools-master"},
                                        "Ready to sync",
                                        "Connected \u00B7 Pro Tools Master",
                                        Tone::ok},
                             StatusCase{{true, true, true, "cuewright-master"},
                                        "Ready to sync",
                                        "Connected \u00B7 Cuewright Master",
                                        Tone::ok},
                             // A mode the window does not know reads as off in the name, but not
                             // in the "off" sentence.
                             StatusCase{{true, true, true, "mystery"},
                                        "Ready to sync",
                                        "Connected \u00B7 External Sync Off",
                                        Tone::ok},
                             StatusCase{{true, false, false, "off"},
                                        "Waiting for Pro Tools & Cuewright",
                                        "Open Pro Tools and a Cuewright session in Safari.",
                                        Tone::waiting},
                             StatusCase{{true, false, true, "off"},
                                        "Waiting for Pro Tools",
                                        "Cuewright is connected. Open Pro Tools to continue.",
                                        Tone::waiting},
                             StatusCase{
                                 {true, true, false, "off"},
                                 "Waiting for Cuewright",
                                 "Pro Tools is detected. Open a Cuewright session in Safari.",
                                 Tone::waiting}));

// Names are matched whole and with case: "Cuewright-Master" differs from the known mode only in
// its capitals and still falls through to "External Sync Off", as the empty string does.
TEST(ModeDisplayName, TheThreeModesAndAnythingElse) {
  EXPECT_EQ(BridgeModel::modeDisplayName("cuewright-master"), "Cuewright Master");
  EXPECT_EQ(BridgeModel::modeDisplayName("protools-master"), "Pro Tools Master");
  EXPECT_EQ(BridgeModel::modeDisplayName("off"), "External Sync Off");
  EXPECT_EQ(BridgeModel::modeDisplayName("Cuewright-Master"), "External Sync Off");
  EXPECT_EQ(BridgeModel::modeDisplayName(""), "External Sync Off");
}

// The mode is a plain string here, so a row can hold a value outside the known modes, such as
// "mystery".
struct ControlCase {
  const char* lastMMC;
  const char* mode;
  const char* summary;
};

class ControlSummary : public ::testing::TestWithParam<ControlCase> {};

// Sets the two fields the summary depends on; lastMMC is always given, so no row leans on its
// default.
TEST_P(ControlSummary, LastTransportOrWhatItWaitsFor) {
  BridgePublishedState state;
  state.lastMMC = GetParam().lastMMC;
  state.mode = GetParam().mode;
  EXPECT_EQ(BridgeModel::controlSummary(state), GetParam().summary);
}

// The em dash U+2014 in lastMMC stands for no transport so far, and only then does the mode
// decide: "off" gives "Idle", anything else "Waiting". So "mystery" waits here although
// modeDisplayName calls it off. Any other lastMMC is returned unchanged whatever the mode, as "TX
// locate" with "off" shows.
INSTANTIATE_TEST_SUITE_P(Rules, ControlSummary,
                         ::testing::Values(ControlCase{"\u2014", "off", "Idle"},
                                           ControlCase{"\u2014", "cuewright-master", "Waiting"},
                                           ControlCase{"\u2014", "protools-master", "Waiting"},
                                           ControlCase{"\u2014", "mystery", "Waiting"},
                                           ControlCase{"TX locate", "off", "TX locate"},
                                           ControlCase{"RX stop", "protools-master", "RX stop"},
                                           // An en dash or a plain hyphen is a real value.
                                           ControlCase{"\u2013", "off", "\u2013"},
                                           ControlCase{"-", "off", "-"}));

// Two bools stand side by side, fresh first and running second; {false, true} is a stale timecode
// with the running flag still set.
struct TimecodeCase {
  bool fresh;
  bool running;
  const char* timecode;
  const char* text;
};

class TimecodeStatus : public ::testing::TestWithParam<TimecodeCase> {};

TEST_P(TimecodeStatus, FromFreshnessRunningAndTheShownTimecode) {
  BridgePublishedState state;
  state.timecodeFresh = GetParam().fresh;
  state.mtcRunning = GetParam().running;
  state.currentTimecode = GetParam().timecode;
  EXPECT_EQ(BridgeModel::timecodeStatusText(state), GetParam().text);
}

// Freshness is asked first: fresh and running gives "Receiving", fresh alone "TC detected".
// Without freshness the running flag does not rescue the text, so {false, true, "--:--:--:--"} is
// still "Waiting for TC". A stale but real timecode such as "01:00:00:00" is "Idle".
INSTANTIATE_TEST_SUITE_P(
    Rules, TimecodeStatus,
    ::testing::Values(TimecodeCase{true, true, "01:00:00:00", "Receiving"},
                      TimecodeCase{true, false, "01:00:00:00", "TC detected"},
                      // Fresh wins over the placeholder.
                      TimecodeCase{true, false, "--:--:--:--", "TC detected"},
                      TimecodeCase{false, false, "--:--:--:--", "Waiting for TC"},
                      TimecodeCase{false, true, "--:--:--:--", "Waiting for TC"},
                      TimecodeCase{false, false, "01:00:00:00", "Idle"},
                      // Only a leading "--" is the placeholder.
                      TimecodeCase{false, false, "-1:00:00:00", "Idle"}));

}  // namespace
}  // namespace cuewright::ui
