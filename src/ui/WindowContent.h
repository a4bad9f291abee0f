#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/BridgeState.h"

namespace cuewright::ui {

// An sRGB colour with its opacity, each 0 to 1.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  Colour withOpacity(double value) const { return {red, green, blue, value}; }
  friend bool operator==(const Colour&, const Colour&) = default;
};

namespace palette {
inline constexpr Colour windowBackground{0.035, 0.047, 0.071};
inline constexpr Colour panelBackground{0.055, 0.071, 0.102};
inline constexpr Colour tileBackground{0.071, 0.09, 0.125};
inline constexpr Colour hairline{1, 1, 1, 0.1};
inline constexpr Colour primaryText{0.92, 0.94, 0.97};
inline constexpr Colour secondaryText{0.58, 0.64, 0.72};
inline constexpr Colour accentAmber{0.94, 0.7, 0.22};
inline constexpr Colour okGreen{0.2, 0.78, 0.48};
inline constexpr Colour warnOrange{0.95, 0.65, 0.2};
inline constexpr Colour errorRed{0.94, 0.33, 0.35};
}  // namespace palette

// The state colours of dots, outlines and texts.
enum class Tone { ok, waiting, error };
Colour colourOf(Tone tone);

// The words that name the system the window runs on; the rest of its texts
// are the same everywhere.
struct PlatformNames {
  std::string system;         // "macOS"
  std::string browser;        // "Safari"
  std::string browserInText;  // "Safari", in "Open Cuewright in Safari"
  std::string eventsRow;      // "Safari events"
};
PlatformNames thisPlatform();

// One row of the Connections or MIDI card.
struct CardRow {
  std::string title;
  std::string detail;
  Tone tone = Tone::waiting;
  friend bool operator==(const CardRow&, const CardRow&) = default;
};

// One row of the diagnostics panel.
struct DiagnosticsRow {
  std::string label;
  std::string value;
  friend bool operator==(const DiagnosticsRow&, const DiagnosticsRow&) = default;
};

// Everything the main window shows, in its texts and state colours, computed
// from the controller's published fields each time it is drawn.
struct WindowContent {
  std::string title;         // "Cuewright Dave Rudira"
  std::string platformLine;  // "macOS · Safari · v1.0.0"
  std::string statusHeadline;
  std::string statusDetail;
  Tone statusTone = Tone::waiting;
  std::vector<CardRow> connections;
  std::vector<CardRow> midi;
  std::string timecodeTitle;  // "PRO TOOLS TIMECODE"
  std::string timecode;
  std::string timecodeStatus;
  bool timecodeFresh = false;
  std::string timebase;
  std::string modeName;
  std::string controlSummary;
  bool permissionWarning = false;
  std::vector<DiagnosticsRow> diagnostics;
  std::optional<std::string> deliveryError;  // present and not empty
};

WindowContent windowContent(const BridgePublishedState& state, const PlatformNames& platform);

// `statusColor`: red without MIDI ports, orange while the workstation's MTC
// arrives at another rate than the page's, green with Pro Tools and a page
// connected, orange otherwise.
Tone statusTone(const BridgePublishedState& state);

// The status card's texts: the controller's, but for a rate mismatch, which
// reads "Timebase mismatch" with the controller's mismatch text below.
inline constexpr const char* kMismatchHeadline = "Timebase mismatch";
bool showsRateMismatch(const BridgePublishedState& state);
std::string statusHeadline(const BridgePublishedState& state);
std::string statusDetail(const BridgePublishedState& state, std::string_view browser);
// The timecode card's title: the workstation's name in capitals, then
// " TIMECODE".
std::string workstationTimecodeTitle(std::string_view workstation);

// "%.1f ms".
std::string locateFeedbackText(double milliseconds);

// Sizes, in points (one point is one pixel at 96 dpi).
namespace metrics {
inline constexpr int contentWidth = 470;
inline constexpr int minimumHeight = 500;
inline constexpr int minimumHeightWithDiagnostics = 650;
inline constexpr double disclosureSeconds = 0.18;
}  // namespace metrics
inline int minimumContentHeight(bool diagnosticsExpanded) {
  return diagnosticsExpanded ? metrics::minimumHeightWithDiagnostics : metrics::minimumHeight;
}

// `BridgeButtonStyle`: the look of every text button in the window.
struct BridgeButtonStyle {
  bool primary = false;
  bool compact = false;
};
struct ButtonLook {
  int fontSize = 11;  // semibold
  int horizontalPadding = 13;
  int verticalPadding = 8;
  Colour text;
  Colour fill;
  Colour outline;
  double cornerRadius = 8;
  double pressedOpacity = 0.72;
};
ButtonLook buttonLook(const BridgeButtonStyle& style);

}  // namespace cuewright::ui
