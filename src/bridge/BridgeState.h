#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cuewright {

// The controller's published fields, in declaration order.
enum class BridgeField {
  bridgeReady,
  safariConnected,
  proToolsDetected,
  timecodeFresh,
  mode,
  currentTimecode,
  mtcRunning,
  lastMMC,
  detectedTimebase,
  statusText,
  recordShortcutReady,
  commandsReceived,
  requestedTimecode,
  commandPhase,
  locateRoundTripMs,
  lastRequestId,
  webCommandsReceived,
  mtcMessagesReceived,
  safariEventsSent,
  safariDeliveryError,
};

inline constexpr int kBridgeFieldCount = 20;

// The field's name as the code spells it, for status lines and tests.
const char* fieldName(BridgeField field);

// What the window and the status lines draw from. Written only by the
// controller, which announces every change.
struct BridgePublishedState {
  bool bridgeReady = false;
  bool safariConnected = false;
  bool proToolsDetected = false;
  bool timecodeFresh = false;
  std::string mode = "off";
  std::string currentTimecode = "--:--:--:--";
  bool mtcRunning = false;
  std::string lastMMC = "\u2014";
  std::string detectedTimebase = "Waiting for TC\u2026";
  std::string statusText = "Starting CoreMIDI\u2026";
  bool recordShortcutReady = false;  // read from the platform at construction
  std::int64_t commandsReceived = 0;
  std::string requestedTimecode = "\u2014";
  std::string commandPhase = "Idle";
  std::optional<double> locateRoundTripMs;
  std::string lastRequestId = "\u2014";
  std::int64_t webCommandsReceived = 0;
  std::int64_t mtcMessagesReceived = 0;
  std::int64_t safariEventsSent = 0;
  std::optional<std::string> safariDeliveryError;

  friend bool operator==(const BridgePublishedState&, const BridgePublishedState&) = default;
};

}  // namespace cuewright
