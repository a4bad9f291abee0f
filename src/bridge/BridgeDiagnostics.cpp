// The diagnostics report: the counters, the link and clock flags and the
// trace of command results, as pretty-printed JSON for the pasteboard.

#include "bridge/BridgeModel.h"
#include "support/Json.h"

namespace cuewright {

std::optional<std::string> BridgeModel::diagnosticsText() const {
  json::Json trace = json::Json::array();
  for (const TraceRecord& record : trace_.records()) trace.push_back(json::Json(record));

  // The writer's objects keep their keys sorted, so the report reads in
  // ascending key order whatever the order here.
  const json::Json report = {
      {"bridgeVersion", bridgetext::kBridgeVersion},
      {"mode", state_.mode},
      {"requestedTC", state_.requestedTimecode},
      {"observedTC", state_.currentTimecode},
      {"phase", state_.commandPhase},
      {"commandsReceived", state_.commandsReceived},
      {"webCommandsReceived", state_.webCommandsReceived},
      {"mtcMessagesReceived", state_.mtcMessagesReceived},
      {"safariEventsSent", state_.safariEventsSent},
      {"safariDeliveryError", state_.safariDeliveryError.value_or("")},
      {"extensionBundleIdentifier", dispatcher_->extensionBundleIdentifier().value_or("missing")},
      {"proToolsDetected", state_.proToolsDetected},
      {"timecodeFresh", state_.timecodeFresh},
      {"recordState", "not observable through MTC"},
      {"trace", std::move(trace)},
  };
  try {
    // Text that is not UTF-8 makes the strict writer throw: nothing is copied.
    return report.dump(2, ' ', false, json::Json::error_handler_t::strict);
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

void BridgeModel::copyDiagnostics() {
  if (!services_.pasteboard) return;
  const auto text = diagnosticsText();
  if (!text) return;
  services_.pasteboard->clearContents();
  services_.pasteboard->setString(*text);
}

}  // namespace cuewright
