#include "bridge/WorkstationDetection.h"

#include <string>
#include <string_view>

namespace cuewright {
namespace {

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::optional<RunningApplication> findProTools(const std::vector<RunningApplication>& running) {
  for (const auto& application : running) {
    if (application.bundleIdentifier &&
        asciiLower(*application.bundleIdentifier) == "com.avid.protools") {
      return application;
    }
    if (application.localizedName == "Pro Tools") return application;
  }
  return std::nullopt;
}

// A position is stamped at the moment its bytes reached the port, which on
// JACK is counted from the cycle's start and can lie up to a period after
// the moment it is handled: a stamp a little ahead of now is fresh too.
bool isTimecodeFresh(std::uint64_t lastMTCUptime, std::uint64_t nowUptimeNs) {
  if (lastMTCUptime == 0) return false;
  const std::uint64_t apart =
      nowUptimeNs >= lastMTCUptime ? nowUptimeNs - lastMTCUptime : lastMTCUptime - nowUptimeNs;
  return apart < kFreshnessNs;
}

bool isPageConnected(std::int64_t lastWebCommandAtMs, std::int64_t nowMs) {
  return lastWebCommandAtMs > 0 && nowMs - lastWebCommandAtMs < kPageWindowMs;
}

}  // namespace cuewright
