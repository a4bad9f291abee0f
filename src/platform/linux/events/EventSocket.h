#pragma once

#include <filesystem>

#include "support/Error.h"

namespace cuewright {

// The event channel's socket in the shared container.
inline constexpr const char* kEventSocketName = "events";

inline std::filesystem::path eventSocketPath(const std::filesystem::path& container) {
  return container / kEventSocketName;
}

// A connected, close-on-exec stream socket to the event channel in the
// container, however deep the container lies; blocking unless nonBlocking.
// The error's code is errno for callers that retry: ENOENT and ECONNREFUSED
// mean nobody is listening, EAGAIN (non-blocking only) that the listener's
// queue of connections waiting to be accepted is full.
Result<int> connectToEventSocket(const std::filesystem::path& container, bool nonBlocking = false);

}  // namespace cuewright
