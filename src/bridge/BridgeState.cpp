#include "bridge/BridgeState.h"

namespace cuewright {

const char* fieldName(BridgeField field) {
  static constexpr const char* kNames[kBridgeFieldCount] = {
      "bridgeReady",
      "safariConnected",
      "proToolsDetected",
      "timecodeFresh",
      "mode",
      "currentTimecode",
      "mtcRunning",
      "lastMMC",
      "detectedTimebase",
      "statusText",
      "recordShortcutReady",
      "commandsReceived",
      "requestedTimecode",
      "commandPhase",
      "locateRoundTripMs",
      "lastRequestId",
      "webCommandsReceived",
      "mtcMessagesReceived",
      "safariEventsSent",
      "safariDeliveryError",
  };
  const auto index = static_cast<int>(field);
  return index >= 0 && index < kBridgeFieldCount ? kNames[index] : "unknown";
}

}  // namespace cuewright
