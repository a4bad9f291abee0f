#pragma once

#include <filesystem>
#include <string>

#include "support/Expected.h"

namespace cuewright {

// The event channel's socket in the shared container.
inline constexpr const char* kEventSocketName = "events";

inline std::filesystem::path eventSocketPath(const std::filesystem::path& container) {
  return container / kEventSocketName;
}

// A connected, blocking, close-on-exec stream socket, or why there is none
// (errno in `error` for callers that retry: ENOENT and ECONNREFUSED mean
// nobody is listening).
struct EventSocketConnectError {
  int error = 0;
  std::string description;
  friend bool operator==(const EventSocketConnectError&, const EventSocketConnectError&) = default;
};
Expected<int, EventSocketConnectError> connectToEventSocket(const std::filesystem::path& path);

}  // namespace cuewright
