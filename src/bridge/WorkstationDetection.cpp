#include "bridge/WorkstationDetection.h"

#include "bridge/WorkstationNames.h"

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

namespace {

Workstation processWorkstation(const RunningApplication& application, std::string name,
                               std::string displayName) {
  return {.name = name,
          .displayName = std::move(displayName),
          .foundBy = "process " + name,
          .processIdentifier = application.processIdentifier};
}

// The process of a client the MIDI system gives no process for: the first
// running application of the same workstation (the process "ardour-7.3" for
// the client "ardour"), else of the client's name in any case.
pid_t processOfPeer(const MidiPeer& peer, const std::vector<RunningApplication>& running) {
  if (peer.processIdentifier != 0) return peer.processIdentifier;
  const std::string wanted = asciiLower(workstationDisplayName(peer.clientName));
  for (const auto& application : running) {
    if (application.localizedName &&
        asciiLower(workstationDisplayName(*application.localizedName)) == wanted) {
      return application.processIdentifier;
    }
  }
  return 0;
}

Workstation peerWorkstation(const MidiPeer& peer, const WorkstationCandidates& candidates) {
  return {.name = peer.clientName,
          .displayName = workstationDisplayName(peer.clientName),
          .foundBy = std::string(candidates.peerKind) + " " + peer.clientName,
          .processIdentifier = processOfPeer(peer, candidates.running)};
}

}  // namespace

std::optional<Workstation> findWorkstation(const WorkstationCandidates& candidates,
                                           const std::optional<std::string>& wanted) {
  if (wanted) {
    for (const auto& application : candidates.running) {
      if (application.localizedName == *wanted) {
        return processWorkstation(application, *wanted, workstationDisplayName(*wanted));
      }
    }
    for (const auto& peer : candidates.peers) {
      if (peer.clientName == *wanted) return peerWorkstation(peer, candidates);
    }
    return std::nullopt;
  }
  if (const auto proTools = findProTools(candidates.running)) {
    // Found by its bundle identifier, it is Pro Tools whatever its name.
    return processWorkstation(*proTools, proTools->localizedName.value_or(kProToolsName),
                              kProToolsName);
  }
  if (!candidates.peers.empty()) return peerWorkstation(candidates.peers.front(), candidates);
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
