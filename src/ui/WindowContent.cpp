/*
 * Turns the controller's published state into the texts, tones and rows that the main window
 * shows. windowContent gathers them: it takes the status card from statusTone, statusHeadline and
 * statusDetail, which share the test in showsRateMismatch so that colour and words agree, and
 * builds the cards and diagnostics itself. The functions keep no state between calls, so the same
 * arguments give the same content. buttonLook and colourOf stand apart and map a style or a tone
 * to its colours and sizes.
 */
#include "ui/WindowContent.h"

#include <cstdio>

#include "bridge/BridgeModel.h"
#include "bridge/WorkstationNames.h"

namespace cuewright::ui {

Colour colourOf(Tone tone) {
  switch (tone) {
    case Tone::ok:
      return palette::okGreen;
    case Tone::waiting:
      return palette::warnOrange;
    case Tone::error:
      return palette::errorRed;
  }
  // Reached when tone holds a value outside the enumerators. The switch has no default label, so
  // compilers can warn about a new Tone without a case.
  return palette::warnOrange;
}

PlatformNames thisPlatform() {
#if defined(__APPLE__)
  // The values fill PlatformNames by position: system, browser, browserInText, eventsRow.
  return {"macOS", "Safari", "Safari", "Safari events"};
#else
  // The extension is a WebExtension for both browser families.
  return {"Linux", "Chromium/Firefox", "your browser", "Browser events"};
#endif
}

// A mismatch blocks every play and record start, so it outranks the link
// flags; only the missing MIDI ports come first.
bool showsRateMismatch(const BridgePublishedState& state) {
  return state.bridgeReady && !state.mismatchedTimebase.empty();
}

// The order of the tests decides the colour. With the ports ready, both links up and a mismatched
// rate of "25 fps", the second test answers waiting before the third could answer ok.
Tone statusTone(const BridgePublishedState& state) {
  if (!state.bridgeReady) return Tone::error;
  if (showsRateMismatch(state)) return Tone::waiting;
  if (state.proToolsDetected && state.safariConnected) return Tone::ok;
  return Tone::waiting;
}

std::string statusHeadline(const BridgePublishedState& state) {
  return showsRateMismatch(state) ? kMismatchHeadline : BridgeModel::statusHeadline(state);
}

// During a mismatch the browser name goes unused, and the text names the workstation instead, or
// kProToolsName while no name is known.
std::string statusDetail(const BridgePublishedState& state, std::string_view browser) {
  return showsRateMismatch(state)
             ? timebaseMismatchText(state.workstationName.value_or(kProToolsName))
             : BridgeModel::statusDetail(state, browser);
}

std::string locateFeedbackText(double milliseconds) {
  // snprintf cuts the text to 63 characters and a terminator, so a huge value is shortened and
  // does not overrun. A value of 41.26 gives "41.3 ms".
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
  return text;
}

WindowContent windowContent(const BridgePublishedState& state, const PlatformNames& platform) {
  WindowContent content;
  content.title = "Cuewright Dave Rudira";
  content.platformLine =
      platform.system + " \u00B7 " + platform.browser + " \u00B7 v" + bridgetext::kBridgeVersion;
  content.statusHeadline = statusHeadline(state);
  content.statusDetail = statusDetail(state, platform.browserInText);
  content.statusTone = statusTone(state);

  // One name, with its fallback, serves the title, both cards, the mode name and the diagnostics,
  // so they cannot disagree within a window.
  const std::string workstation = state.workstationName.value_or(kProToolsName);
  content.timecodeTitle = workstationTimecodeTitle(workstation);
  content.connections = {
      state.proToolsDetected
          ? CardRow{workstation, state.workstationFoundBy.value_or("Application detected"),
                    Tone::ok}
          : CardRow{workstation, "Open " + workstation + " to sync", Tone::waiting},
      state.safariConnected
          ? CardRow{"Cuewright \u00B7 " + platform.browser, "Session connected", Tone::ok}
          : CardRow{"Cuewright \u00B7 " + platform.browser,
                    "Open Cuewright in " + platform.browserInText, Tone::waiting},
  };
  const std::string fromWorkstation = workstation + " \u2192 Cuewright";
  const std::string toWorkstation = "Cuewright \u2192 " + workstation;
  // Both directions follow the one bridgeReady flag, so the two MIDI rows turn ready or red
  // together.
  if (state.bridgeReady) {
    content.midi = {{fromWorkstation, "Sync In ready", Tone::ok},
                    {toWorkstation, "Sync Out ready", Tone::ok}};
  } else {
    content.midi = {{fromWorkstation, "MIDI endpoint unavailable", Tone::error},
                    {toWorkstation, "MIDI endpoint unavailable", Tone::error}};
  }

  content.timecode = state.currentTimecode;
  content.timecodeStatus = BridgeModel::timecodeStatusText(state);
  content.timecodeFresh = state.timecodeFresh;
  // During a mismatch, the rate the workstation sends: the page's is not
  // the one that arrives.
  content.timebase =
      state.mismatchedTimebase.empty() ? state.detectedTimebase : state.mismatchedTimebase;
  content.modeName = BridgeModel::modeDisplayName(state.mode, workstation);
  content.controlSummary = BridgeModel::controlSummary(state);
  content.permissionWarning = !state.recordShortcutReady;

  // A reference into content, so the rows pushed below land in the returned value. The "Sync mode"
  // row reads content.modeName, which must be set before this point.
  auto& rows = content.diagnostics;
  rows = {{"Bridge", bridgetext::kBridgeVersion},    {"Sync mode", content.modeName},
          {"Requested TC", state.requestedTimecode}, {"Observed TC", state.currentTimecode},
          {"Command phase", state.commandPhase},     {"Last request", state.lastRequestId}};
  // This row appears once a round trip has been measured. The panel therefore has ten rows without
  // it and eleven with it, and the rows below it shift by one.
  if (state.locateRoundTripMs) {
    rows.push_back({"Locate feedback", locateFeedbackText(*state.locateRoundTripMs)});
  }
  rows.push_back({"CW messages", std::to_string(state.webCommandsReceived)});
  rows.push_back({workstationShortName(workstation) + " timecode messages",
                  std::to_string(state.mtcMessagesReceived)});
  rows.push_back({platform.eventsRow, std::to_string(state.safariEventsSent)});
  rows.push_back({"REC control", state.recordShortcutReady ? "Ready" : "Permission required"});

  // An empty error text counts as no error, which keeps deliveryError either absent or readable.
  if (state.safariDeliveryError && !state.safariDeliveryError->empty()) {
    content.deliveryError = state.safariDeliveryError;
  }
  return content;
}

std::string workstationTimecodeTitle(std::string_view workstation) {
  std::string title(workstation);
  // ASCII letters only: a client name in another script stays as it is.
  for (char& c : title) {
    // The range test leaves the bytes of multi-byte UTF-8 characters alone, and unlike toupper it
    // has no trouble with negative char values. For 'p' it computes 112 - 97 + 65 = 80, which is
    // 'P'.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return title + " TIMECODE";
}

// The two flags are independent: compact picks the sizes and primary the colours. Corner radius
// and pressed opacity keep the defaults of ButtonLook.
ButtonLook buttonLook(const BridgeButtonStyle& style) {
  ButtonLook look;
  look.fontSize = style.compact ? 10 : 11;
  look.horizontalPadding = style.compact ? 10 : 13;
  look.verticalPadding = style.compact ? 6 : 8;
  if (style.primary) {
    look.text = Colour{0, 0, 0, 0.82};
    look.fill = palette::accentAmber;
    look.outline = palette::accentAmber.withOpacity(0.4);
  } else {
    look.text = palette::primaryText;
    look.fill = palette::tileBackground;
    look.outline = palette::hairline;
  }
  return look;
}

}  // namespace cuewright::ui
