#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/RequestCache.h"
#include "protocol/BridgeRecords.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

// What the controller knows when a transport command arrives.
struct TransportIntakeFacts {
  std::string_view mode;
  const std::optional<std::string>& activeClientId;
  const std::optional<std::string>& activeSessionId;
  std::int64_t lastSequence = -1;
  std::int64_t nowMs = 0;  // wall clock, milliseconds since 1970
  CWTimebase timebase;     // the configured one
  const RequestCache& answered;
};

// Intake's decision on a transport command.
struct TransportVerdict {
  enum class Outcome { accepted, rejected, answerFromCache };
  Outcome outcome = Outcome::rejected;
  // Why it was refused; empty otherwise.
  std::string_view message;
  // The highest sequence accepted from now on, when the command moved it:
  // it does once it passed the ordering checks, even if refused after.
  std::optional<std::int64_t> sequence;
  // An accepted command's time in the configured rate.
  std::optional<CWTimecode> timecode;
  // The answer held for a request already answered.
  const BridgeEvent* cached = nullptr;

  friend bool operator==(const TransportVerdict&, const TransportVerdict&) = default;
};

// A command sent less than this long before or after now is fresh.
inline constexpr std::int64_t kFreshCommandMs = 2500;

// The checks a transport command passes before it runs, in their order:
// metadata, the active client and session in Cuewright master mode, a
// request already answered, the sequence, freshness, then the timecode and
// the action.
TransportVerdict checkTransport(const BridgeCommand& command, const TransportIntakeFacts& facts);

}  // namespace cuewright
