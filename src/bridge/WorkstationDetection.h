#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/PlatformServices.h"

namespace cuewright {

// How long after its last command a page still counts as connected.
inline constexpr std::int64_t kPageWindowMs = 8000;
// How long after the last MTC position the timecode is fresh.
inline constexpr std::uint64_t kFreshnessNs = 1'500'000'000;

// The workstation among the running applications: the first whose bundle
// identifier is com.avid.protools (in any case) or whose name is Pro Tools.
std::optional<RunningApplication> findProTools(const std::vector<RunningApplication>& running);

// Less than 1.5 s since the last MTC position (0: none yet), on the
// monotonic clock.
bool isTimecodeFresh(std::uint64_t lastMTCUptime, std::uint64_t nowUptimeNs);

// A command came from a page less than 8 s ago (0: never), on the wall clock.
bool isPageConnected(std::int64_t lastWebCommandAtMs, std::int64_t nowMs);

}  // namespace cuewright
