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

// The application the process rule takes: the one of the wanted name, else
// Pro Tools.
std::optional<RunningApplication> workstationProcess(const std::vector<RunningApplication>& running,
                                                     const std::optional<std::string>& wanted) {
  if (!wanted) return findProTools(running);
  for (const auto& application : running) {
    if (application.localizedName == *wanted) return application;
  }
  return std::nullopt;
}

Workstation processWorkstation(const RunningApplication& application,
                               const std::optional<std::string>& wanted) {
  // Found by its bundle identifier, Pro Tools is Pro Tools whatever its name.
  const std::string name =
      wanted ? *wanted : application.localizedName.value_or(std::string(kProToolsName));
  return {.name = name,
          .displayName = wanted ? workstationDisplayName(*wanted) : std::string(kProToolsName),
          .foundBy = "process " + name,
          .processIdentifier = application.processIdentifier};
}

// The peer the peer rule takes: the one of the wanted name, else the one
// connected earliest.
const MidiPeer* workstationPeer(const std::vector<MidiPeer>& peers,
                                const std::optional<std::string>& wanted) {
  for (const auto& peer : peers) {
    if (!wanted || peer.clientName == *wanted) return &peer;
  }
  return nullptr;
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

Workstation peerWorkstation(const MidiPeer& peer, std::string_view peerKind, pid_t process) {
  return {.name = peer.clientName,
          .displayName = workstationDisplayName(peer.clientName),
          .foundBy = std::string(peerKind) + " " + peer.clientName,
          .processIdentifier = process};
}

}  // namespace

std::optional<Workstation> findWorkstation(const WorkstationCandidates& candidates,
                                           const std::optional<std::string>& wanted) {
  if (const auto process = workstationProcess(candidates.running, wanted)) {
    return processWorkstation(*process, wanted);
  }
  if (const MidiPeer* peer = workstationPeer(candidates.peers, wanted)) {
    return peerWorkstation(*peer, candidates.peerKind, processOfPeer(*peer, candidates.running));
  }
  return std::nullopt;
}

std::optional<Workstation> WorkstationFinder::knownProcess() {
  if (process_ && applications_.stillRunning(*process_)) {
    return processWorkstation(*process_, wanted_);
  }
  process_.reset();
  return std::nullopt;
}

std::optional<Workstation> WorkstationFinder::search(const std::vector<MidiPeer>& peers,
                                                     std::string_view peerKind, bool lookAgain) {
  const std::vector<RunningApplication> running = applications_.list();
  process_ = workstationProcess(running, wanted_);
  if (process_) {
    peer_.reset();
    return processWorkstation(*process_, wanted_);
  }
  const MidiPeer* peer = workstationPeer(peers, wanted_);
  if (!peer) {
    peer_.reset();
    return std::nullopt;
  }
  if (lookAgain || peer_ != *peer) {
    peer_ = *peer;
    peerProcess_ = processOfPeer(*peer, running);
  }
  return peerWorkstation(*peer, peerKind, peerProcess_);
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
