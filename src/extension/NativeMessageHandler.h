#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/CommandQueue.h"
#include "support/Json.h"

namespace cuewright {

// Stores an accepted message (with all its keys) for the bridge application
// and wakes it; fails, saying why, when it could not.
using EnqueueOperation = std::function<EnqueueStatus(const json::Json& message)>;

inline constexpr const char* kNativeExtensionVersion = "1.0.0";
inline constexpr const char* kUnknownBundleIdentifier = "unknown";

inline constexpr const char* kInvalidNativeMessage = "Invalid native message.";
inline constexpr const char* kUnsupportedBridgeCommand = "Unsupported bridge command.";
inline constexpr const char* kMetadataMissing =
    "Protocol/client/request metadata is missing. Update CW and the browser extension "
    "to Bridge 1.0.0.";
inline constexpr const char* kInvalidMessageFields =
    "Invalid native message fields; check the session frame rate and extension resources.";
// Without a shared container, or with one that cannot be used.
inline constexpr const char* kQueueWriteFailed =
    "Could not write the App Group command queue. Check both targets' App Group entitlement.";

// When a file could not be written into the queue folder: names the folder
// and the system's reason, "Could not write the command queue in
// /run/user/1000/group.x/CommandQueue: No space left on device."
std::string queueWriteFailedText(const EnqueueError& failure);

// Checks one native message and, when it is a well-formed command, hands it
// to `enqueue`; returns the reply object for the page. No message (nothing,
// or input that was not JSON) gets the "Invalid native message." reply.
// An empty bundle identifier is reported as "unknown".
json::Json handleNativeMessage(const std::optional<json::Json>& message,
                               const EnqueueOperation& enqueue, std::string_view bundleIdentifier);

// The same for a message that json::parse returned, which always writes back:
// the checks skip writing it out to prove that.
json::Json handleParsedNativeMessage(const std::optional<json::Json>& message,
                                     const EnqueueOperation& enqueue,
                                     std::string_view bundleIdentifier);

// The same, for the running extension's own bundle identifier.
json::Json handleNativeMessage(const std::optional<json::Json>& message,
                               const EnqueueOperation& enqueue);

}  // namespace cuewright
