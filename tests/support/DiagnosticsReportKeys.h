#pragma once

#include <string>
#include <vector>

namespace cuewright::testing {

// The members of the diagnostics report, in the sorted order it is written
// in: a format other tools read.
inline const std::vector<std::string> kDiagnosticsReportKeys = {"bridgeVersion",
                                                                "commandsReceived",
                                                                "extensionBundleIdentifier",
                                                                "mode",
                                                                "mtcMessagesReceived",
                                                                "observedTC",
                                                                "phase",
                                                                "proToolsDetected",
                                                                "recordState",
                                                                "requestedTC",
                                                                "safariDeliveryError",
                                                                "safariEventsSent",
                                                                "timecodeFresh",
                                                                "trace",
                                                                "webCommandsReceived"};

}  // namespace cuewright::testing
