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

Workstation peerWorkstation(const MidiPeer& peer, std::string_view kind) {
  return {.name = peer.clientName,
          .displayName = workstationDisplayName(peer.clientName),
          .foundBy = std::string(kind) + " " + peer.clientName,
          .processIdentifier = peer.processIdentifier};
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
      if (peer.clientName == *wanted) return peerWorkstation(peer, candidates.peerKind);
    }
    return std::nullopt;
  }
  if (const auto proTools = findProTools(candidates.running)) {
    // Found by its bundle identifier, it is Pro Tools whatever its name.
    return processWorkstation(*proTools, proTools->localizedName.value_or(kProToolsName),
                              kProToolsName);
  }
  if (!candidates.peers.empty())
    return peerWorkstation(candidates.peers.front(), candidates.peerKind);
  return std::nullopt;
}

bool isTimecodeFresh(std::uint64_t lastMTCUptime, std::uint64_t nowUptimeNs) {
  return lastMTCUptime != 0 && nowUptimeNs >= lastMTCUptime &&
         nowUptimeNs - lastMTCUptime < kFreshnessNs;
}

bool isPageConnected(std::int64_t lastWebCommandAtMs, std::int64_t nowMs) {
  return lastWebCommandAtMs > 0 && nowMs - lastWebCommandAtMs < kPageWindowMs;
}

}  // namespace cuewright
