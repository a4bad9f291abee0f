// What the window shows for a given controller state: the cards' rows, the
// permission warning, the diagnostics rows and the button looks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/WindowContent.h"

namespace cuewright::ui {
namespace {

using ::testing::ElementsAre;

// Checks how windowContent turns a published state and a set of platform names into the texts,
// rows and tones of the window. Most tests start from connectedState, change a few fields and
// compare the result, often against a second call with the changed state. The diagnostics rows are
// read through two helpers, one for the order of the labels and one for a value by its label. Each
// test builds its own state, so none depends on another or on the order they run in.
const PlatformNames kMac{"macOS", "Safari", "Safari", "Safari events"};

// The baseline with ports, workstation, page and record shortcut all in order. Mode, timebases,
// counters and workstation name keep their defaults, so a test that relies on one of them sets it
// itself.
BridgePublishedState connectedState() {
  BridgePublishedState state;
  state.bridgeReady = true;
  state.proToolsDetected = true;
  state.safariConnected = true;
  state.recordShortcutReady = true;
  return state;
}

std::vector<std::string> labels(const WindowContent& content) {
  std::vector<std::string> out;
  for (const auto& row : content.diagnostics) out.push_back(row.label);
  return out;
}

// Returns the first row with that label. Nothing means that the row is missing, which differs from
// a row whose value is empty.
std::optional<std::string> valueOf(const WindowContent& content, std::string_view label) {
  for (const auto& row : content.diagnostics) {
    if (row.label == label) return row.value;
  }
  return std::nullopt;
}

TEST(WindowContent, HeaderNamesTheProductAndThePlatform) {
  const auto content = windowContent(connectedState(), kMac);
  EXPECT_EQ(content.title, "Cuewright Dave Rudira");
  EXPECT_EQ(content.platformLine, "macOS \u00B7 Safari \u00B7 v1.0.0");
  // Only the ending is compared, since the names before it depend on the platform the test is
  // built for.
  const auto here = windowContent(connectedState(), thisPlatform());
  EXPECT_TRUE(here.platformLine.ends_with(" \u00B7 v1.0.0"));
}

// Only the texts that name the platform's browser follow the platform.
TEST(WindowContent, TextsNamingTheBrowserNameThisPlatformsOne) {
  // The names differ from one another, so each check shows which one a text uses: the second in
  // the platform line and the card title, the third inside sentences, the fourth as a diagnostics
  // label.
  const PlatformNames linux{"Linux", "Chromium/Firefox", "your browser", "Browser events"};
  BridgePublishedState state;
  state.bridgeReady = true;
  const auto content = windowContent(state, linux);
  EXPECT_EQ(content.platformLine, "Linux \u00B7 Chromium/Firefox \u00B7 v1.0.0");
  EXPECT_EQ(content.connections[1], (CardRow{"Cuewright \u00B7 Chromium/Firefox",
                                             "Open Cuewright in your browser", Tone::waiting}));
  EXPECT_EQ(content.statusDetail, "Open Pro Tools and a Cuewright session in your browser.");
  // With only the ports ready the detail asks for both the workstation and the page; once the
  // workstation is detected it asks for the page alone.
  state.proToolsDetected = true;
  EXPECT_EQ(windowContent(state, linux).statusDetail,
            "Pro Tools is detected. Open a Cuewright session in your browser.");
  // Still the content built before the flag changed; the label depends on the platform names, not
  // on the link.
  EXPECT_TRUE(valueOf(content, "Browser events"));
  EXPECT_FALSE(valueOf(content, "Safari events"));
}

TEST(WindowContent, CardRowsFollowTheLinkAndPortFlags) {
  auto state = connectedState();
  auto content = windowContent(state, kMac);
  EXPECT_THAT(content.connections,
              ElementsAre(CardRow{"Pro Tools", "Application detected", Tone::ok},
                          CardRow{"Cuewright \u00B7 Safari", "Session connected", Tone::ok}));
  EXPECT_THAT(content.midi,
              ElementsAre(CardRow{"Pro Tools \u2192 Cuewright", "Sync In ready", Tone::ok},
                          CardRow{"Cuewright \u2192 Pro Tools", "Sync Out ready", Tone::ok}));

  // With all three flags off, the connection rows are merely waiting but the MIDI rows are errors,
  // and the status card takes the error tone.
  state.bridgeReady = false;
  state.proToolsDetected = false;
  state.safariConnected = false;
  content = windowContent(state, kMac);
  EXPECT_THAT(
      content.connections,
      ElementsAre(CardRow{"Pro Tools", "Open Pro Tools to sync", Tone::waiting},
                  CardRow{"Cuewright \u00B7 Safari", "Open Cuewright in Safari", Tone::waiting}));
  EXPECT_THAT(
      content.midi,
      ElementsAre(CardRow{"Pro Tools \u2192 Cuewright", "MIDI endpoint unavailable", Tone::error},
                  CardRow{"Cuewright \u2192 Pro Tools", "MIDI endpoint unavailable", Tone::error}));
  EXPECT_EQ(content.statusTone, Tone::error);
}

// The workstation's MTC at another rate than the page configured: every
// play is cancelled, so the status card says so, whatever the link flags,
// and the timebase is the one that arrives. Only missing ports outrank it.
struct MismatchCase {
  const char* name;
  // The three flags are copied into bridgeReady, proToolsDetected and safariConnected.
  bool ready;
  bool proTools;
  bool page;
  const char* headline;
  const char* detail;
  Tone tone;
};

class RateMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(RateMismatch, ShowsInTheStatusCardAndTheTimebase) {
  const auto& c = GetParam();
  auto state = connectedState();
  state.bridgeReady = c.ready;
  state.proToolsDetected = c.proTools;
  state.safariConnected = c.page;
  state.mode = "cuewright-master";
  // The two timebases differ on purpose: the check on the timebase below can then tell that the
  // mismatched one is shown in place of the detected one.
  state.detectedTimebase = "25.000 NDF";
  state.mismatchedTimebase = "30.000 NDF";
  const auto content = windowContent(state, kMac);
  EXPECT_EQ(content.statusHeadline, c.headline);
  EXPECT_EQ(content.statusDetail, c.detail);
  EXPECT_EQ(content.statusTone, c.tone);
  // Covers just the two tones the cases use; a case with Tone::ok would need its own colour here.
  EXPECT_EQ(colourOf(content.statusTone),
            c.tone == Tone::waiting ? palette::warnOrange : palette::errorRed);
  // Holds in the NoPorts case too: missing ports take over the status card but not the timebase.
  EXPECT_EQ(content.timebase, "30.000 NDF");
  // The rest of the window reads as before.
  EXPECT_EQ(content.modeName, "Cuewright Master");
  EXPECT_EQ(content.controlSummary, "Waiting");
}

constexpr const char* kMismatchText =
    "Timebase mismatch: select the same frame rate and DF/NDF in PT and CW";

// The mismatch is set in every case. The first three vary the link flags and keep the same text
// and waiting tone; the last removes the ports and gets the setup error instead.
INSTANTIATE_TEST_SUITE_P(
    Links, RateMismatch,
    ::testing::Values(MismatchCase{"Connected", true, true, true, "Timebase mismatch",
                                   kMismatchText, Tone::waiting},
                      MismatchCase{"PageGone", true, true, false, "Timebase mismatch",
                                   kMismatchText, Tone::waiting},
                      MismatchCase{"WorkstationNotFound", true, false, true, "Timebase mismatch",
                                   kMismatchText, Tone::waiting},
                      MismatchCase{"NoPorts", false, true, true, "Setup required",
                                   "The virtual MIDI connections could not be created.",
                                   Tone::error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowContent, WithoutAMismatchTheStatusAndTimebaseAreTheConfiguredOnes) {
  auto state = connectedState();
  state.mode = "cuewright-master";
  state.detectedTimebase = "25.000 NDF";
  state.mismatchedTimebase = "30.000 NDF";
  // Makes sure the mismatch was in effect first, so the changes checked below come from clearing
  // it.
  ASSERT_EQ(windowContent(state, kMac).statusTone, Tone::waiting);

  // An empty string means no mismatch. The status returns to ready and the timebase falls back to
  // detectedTimebase, 25.000 NDF.
  state.mismatchedTimebase.clear();
  const auto content = windowContent(state, kMac);
  EXPECT_EQ(content.statusHeadline, "Ready to sync");
  EXPECT_EQ(content.statusDetail, "Connected \u00B7 Cuewright Master");
  EXPECT_EQ(content.statusTone, Tone::ok);
  EXPECT_EQ(content.timebase, "25.000 NDF");
}

TEST(WindowContent, DiagnosticsRowsInOrderWithLocateFeedbackOnlyWithAValue) {
  auto state = connectedState();
  state.mode = "cuewright-master";
  // Three different counts, so that a counter shown in the wrong row would be noticed.
  state.webCommandsReceived = 12;
  state.mtcMessagesReceived = 3400;
  state.safariEventsSent = 77;
  auto content = windowContent(state, kMac);
  // ElementsAre checks the number of rows as well as their order: ten, with no locate feedback
  // while there is no round trip to show.
  EXPECT_THAT(labels(content), ElementsAre("Bridge", "Sync mode", "Requested TC", "Observed TC",
                                           "Command phase", "Last request", "CW messages",
                                           "PT timecode messages", "Safari events", "REC control"));
  EXPECT_EQ(valueOf(content, "Bridge"), "1.0.0");
  EXPECT_EQ(valueOf(content, "Sync mode"), "Cuewright Master");
  // Values not known yet have placeholders: a dash for the requested position and a dashed
  // timecode for the observed one.
  EXPECT_EQ(valueOf(content, "Requested TC"), "\u2014");
  EXPECT_EQ(valueOf(content, "Observed TC"), "--:--:--:--");
  EXPECT_EQ(valueOf(content, "Command phase"), "Idle");
  EXPECT_EQ(valueOf(content, "CW messages"), "12");
  EXPECT_EQ(valueOf(content, "PT timecode messages"), "3400");
  EXPECT_EQ(valueOf(content, "Safari events"), "77");
  EXPECT_EQ(valueOf(content, "REC control"), "Ready");

  state.locateRoundTripMs = 12.34;
  content = windowContent(state, kMac);
  EXPECT_EQ(content.diagnostics.size(), 11u);
  // The new row goes in after "Last request", at index 5, and moves the message counts down by
  // one, so ten rows become eleven. 12.34 is shown as 12.3.
  EXPECT_EQ(content.diagnostics[6], (DiagnosticsRow{"Locate feedback", "12.3 ms"}));
}

// The value is rounded, not cut: 2.96 carries over to 3.0. A whole number keeps its decimal, and
// thousands get no separator.
TEST(WindowContent, LocateFeedbackHasOneDecimal) {
  EXPECT_EQ(locateFeedbackText(7), "7.0 ms");
  EXPECT_EQ(locateFeedbackText(2.96), "3.0 ms");
  EXPECT_EQ(locateFeedbackText(1234.56), "1234.6 ms");
}

TEST(WindowContent, PermissionWarningAndRecControlFollowTheShortcutFlag) {
  auto state = connectedState();
  EXPECT_FALSE(windowContent(state, kMac).permissionWarning);
  // One flag drives both the warning and the text of the REC control row, so the two cannot
  // disagree.
  state.recordShortcutReady = false;
  const auto content = windowContent(state, kMac);
  EXPECT_TRUE(content.permissionWarning);
  EXPECT_EQ(valueOf(content, "REC control"), "Permission required");
}

TEST(WindowContent, DeliveryErrorShownOnlyWhenNotEmpty) {
  auto state = connectedState();
  EXPECT_EQ(windowContent(state, kMac).deliveryError, std::nullopt);
  // An error that is present but empty counts as none, the same as one never set.
  state.safariDeliveryError = "";
  EXPECT_EQ(windowContent(state, kMac).deliveryError, std::nullopt);
  state.safariDeliveryError = "no browser extension is connected";
  EXPECT_EQ(windowContent(state, kMac).deliveryError, "no browser extension is connected");
}

TEST(WindowContent, NamesTheWorkstationDetectedAndHowItWasFound) {
  struct Case {
    const char* label;
    // Both are absent when no workstation was found; the texts then fall back to the default name.
    std::optional<std::string> name, foundBy;
    bool detected;
    std::vector<CardRow> rows;  // the workstation's, then the MIDI card's
    const char* headline;
    const char* timecodeTitle;
    // The label of the row that counts timecode messages. The default workstation is abbreviated
    // there, while the other one is written in full.
    const char* countLabel;
    const char* modeName;
  };
  // The last case shows how far the detected name reaches: the connection row, both MIDI rows, the
  // mode name and, in capitals, the timecode title. The MIDI rows stay ready even in the first
  // case, because they follow the ports and not the workstation.
  const std::vector<Case> cases = {
      {"none",
       std::nullopt,
       std::nullopt,
       false,
       {{"Pro Tools", "Open Pro Tools to sync", Tone::waiting},
        {"Pro Tools \u2192 Cuewright", "Sync In ready", Tone::ok},
        {"Cuewright \u2192 Pro Tools", "Sync Out ready", Tone::ok}},
       "Waiting for Pro Tools",
       "PRO TOOLS TIMECODE",
       "PT timecode messages",
       "Pro Tools Master"},
      {"Pro Tools, its process",
       "Pro Tools",
       "process Pro Tools",
       true,
       {{"Pro Tools", "process Pro Tools", Tone::ok},
        {"Pro Tools \u2192 Cuewright", "Sync In ready", Tone::ok},
        {"Cuewright \u2192 Pro Tools", "Sync Out ready", Tone::ok}},
       "Ready to sync",
       "PRO TOOLS TIMECODE",
       "PT timecode messages",
       "Pro Tools Master"},
      {"Ardour, its JACK client",
       "Ardour",
       "JACK client ardour",
       true,
       {{"Ardour", "JACK client ardour", Tone::ok},
        {"Ardour \u2192 Cuewright", "Sync In ready", Tone::ok},
        {"Cuewright \u2192 Ardour", "Sync Out ready", Tone::ok}},
       "Ready to sync",
       "ARDOUR TIMECODE",
       "Ardour timecode messages",
       "Ardour Master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto state = connectedState();
    // The same mode identifier in every case, yet the name shown for it changes with the
    // workstation detected.
    state.mode = "protools-master";
    state.proToolsDetected = c.detected;
    state.workstationName = c.name;
    // When known, how it was found replaces the general "Application detected" text of the
    // connection row.
    state.workstationFoundBy = c.foundBy;
    const auto content = windowContent(state, kMac);
    EXPECT_EQ(content.connections[0], c.rows[0]);
    EXPECT_THAT(content.midi, ElementsAre(c.rows[1], c.rows[2]));
    EXPECT_EQ(content.statusHeadline, c.headline);
    EXPECT_EQ(content.timecodeTitle, c.timecodeTitle);
    EXPECT_EQ(content.modeName, c.modeName);
    // Tests that a row with this label exists, not what it counts.
    EXPECT_TRUE(valueOf(content, c.countLabel));
  }
}

}  // namespace
}  // namespace cuewright::ui
