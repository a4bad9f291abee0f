/*
 * Decides whether a transport command may run, from the command and the caller's facts alone. The
 * checks run in a fixed order and the first that fails ends the decision, so later ones can rely
 * on the fields tested before them. Nothing is stored here: the caller has to carry a returned
 * sequence into the next call's lastSequence, or the same number would pass again.
 */
#include "bridge/TransportIntake.h"

#include <algorithm>
#include <array>

#include "bridge/BridgeTexts.h"
#include "config/BuildConfig.h"

namespace cuewright {
namespace {

using namespace bridgetext;

constexpr std::array<std::string_view, 7> kTransportActions = {
    "seek", "locate", "play", "pause", "stop", "record-start", "record-stop"};
constexpr std::int64_t kMaxTimecodeHours = 24;

// |a - b| >= limit, without overflowing for any two 64-bit values: the
// distance between two of them always fits in an unsigned 64-bit value.
bool differByAtLeast(std::int64_t a, std::int64_t b, std::int64_t limit) {
  // Any distance meets a limit of zero or less; cast to unsigned, a negative one would turn huge.
  if (limit <= 0) return true;
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  // For a = 1000 and b = -500 the unsigned subtraction wraps round to 1500.
  const std::uint64_t distance = a >= b ? ua - ub : ub - ua;
  return distance >= static_cast<std::uint64_t>(limit);
}

bool isTransportAction(const std::optional<std::string>& action) {
  return action && std::find(kTransportActions.begin(), kTransportActions.end(), *action) !=
                       kTransportActions.end();
}

// The verdict only views the message, so the text must outlive it.
TransportVerdict rejected(std::string_view message,
                          std::optional<std::int64_t> sequence = std::nullopt) {
  TransportVerdict verdict;
  verdict.message = message;
  verdict.sequence = sequence;
  return verdict;
}

TransportVerdict answeredFromCache(const BridgeEvent* cached) {
  TransportVerdict verdict;
  verdict.outcome = TransportVerdict::Outcome::answerFromCache;
  verdict.cached = cached;
  return verdict;
}

TransportVerdict accepted(std::int64_t sequence, const CWTimecode& timecode) {
  TransportVerdict verdict;
  verdict.outcome = TransportVerdict::Outcome::accepted;
  verdict.sequence = sequence;
  verdict.timecode = timecode;
  return verdict;
}

}  // namespace

TransportVerdict checkTransport(const BridgeCommand& command, const TransportIntakeFacts& facts) {
  if (!command.protocolVersion || !command.requestId ||
      *command.protocolVersion != config::kProtocolVersion) {
    return rejected(kMissingMetadata);
  }
  const bool activeClient =
      command.clientId && facts.activeClientId && *command.clientId == *facts.activeClientId;
  const bool activeSession = command.sessionId == facts.activeSessionId;
  if (!activeClient || !activeSession || facts.mode != "cuewright-master") {
    return rejected(command.clientId ? kNotActiveMaster : kMissingMetadata);
  }
  // Looked up before the sequence check, since a command sent again carries a sequence already
  // used and would be refused as expired.
  if (const BridgeEvent* cached = facts.answered.find(*command.requestId)) {
    return answeredFromCache(cached);
  }
  if (!command.sequence || *command.sequence <= facts.lastSequence) {
    return rejected(kExpiredOrDuplicate);
  }
  // At 2499 ms either side of now a command passes; at 2500 it is refused.
  if (!command.sentAtMs || differByAtLeast(facts.nowMs, *command.sentAtMs, kFreshCommandMs)) {
    return rejected(kExpiredOrDuplicate);
  }
  // From here a command with the same or a lower sequence is expired, even
  // when this one is refused below.
  const std::int64_t sequence = *command.sequence;
  if (!command.timecode) return rejected(kInvalidActionOrTimecode, sequence);
  const auto timecode = CWTimecode::parse(*command.timecode, facts.timebase);
  if (!timecode || timecode->hours >= kMaxTimecodeHours || !isTransportAction(command.action)) {
    return rejected(kInvalidActionOrTimecode, sequence);
  }
  return accepted(sequence, *timecode);
}

}  // namespace cuewright
