/*
 * Turns each reported command result into a record of strings and keeps a bounded history,
 * dropping from the front as new results join the back.
 */
#include "bridge/CommandTrace.h"

#include "bridge/BridgeTexts.h"

namespace cuewright {

using bridgetext::kNone;

void CommandTrace::append(const BridgeCommand& command, std::string_view phase,
                          std::string_view message, std::int64_t atMs,
                          const std::string& observedTimecode) {
  // Added before trimming, so at the default capacity the 161st result pushes out the first, and a
  // capacity of 0 keeps nothing.
  records_.push_back({
      {"atMs", std::to_string(atMs)},
      {"request", command.requestId.value_or(kNone)},
      {"action", command.action.value_or(kNone)},
      {"phase", std::string(phase)},
      {"requestedTC", command.timecode.value_or(kNone)},
      {"observedTC", observedTimecode},
      {"message", std::string(message)},
  });
  while (records_.size() > capacity_) records_.pop_front();
}

}  // namespace cuewright
