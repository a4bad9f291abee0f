#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/PlatformServices.h"
#include "midi/ports/MidiBackend.h"

namespace cuewright {

// How long after its last command a page still counts as connected.
inline constexpr std::int64_t kPageWindowMs = 8000;
// How long after the last MTC position the timecode is fresh.
inline constexpr std::uint64_t kFreshnessNs = 1'500'000'000;

// The workstation among the running applications: the first whose bundle
// identifier is com.avid.protools (in any case) or whose name is Pro Tools.
std::optional<RunningApplication> findProTools(const std::vector<RunningApplication>& running);

// The workstation the bridge works with, and how it was found.
struct Workstation {
  std::string name;             // its process's or MIDI client's own name
  std::string displayName;      // as the texts name it
  std::string foundBy;          // "process Pro Tools", "JACK client ardour"
  pid_t processIdentifier = 0;  // 0 when unknown

  friend bool operator==(const Workstation&, const Workstation&) = default;
};

// Where to look for the workstation: the running applications, and the MIDI
// clients connected to the bridge's ports, earliest connection first.
struct WorkstationCandidates {
  const std::vector<RunningApplication>& running;
  const std::vector<MidiPeer>& peers;
  std::string_view peerKind;  // "JACK client"
};

// In this order: Pro Tools among the running applications (findProTools);
// else the peer connected earliest; else none. A wanted name takes the
// application, else the peer, of exactly that name instead.
std::optional<Workstation> findWorkstation(const WorkstationCandidates& candidates,
                                           const std::optional<std::string>& wanted);

// Finds the workstation again and again (at every heartbeat, at every change
// of the MIDI clients) by the rules of findWorkstation, looking at no more
// processes than it must. Main thread only.
class WorkstationFinder {
 public:
  // `applications` must outlive the finder.
  WorkstationFinder(const RunningApplications& applications, std::optional<std::string> wanted)
      : applications_(applications), wanted_(std::move(wanted)) {}

  // The workstation last found as a process, while that process still runs,
  // by one look at it alone; else nothing, and it is forgotten. A process
  // rule outranks the peers, so while it runs nothing else is looked at: a
  // second Pro Tools that the system lists earlier (a lower process ID) is
  // not taken while the first runs.
  std::optional<Workstation> knownProcess();
  // The rules of findWorkstation over every running application and the
  // given peers. A connected workstation keeps the process found when it
  // became the workstation unless `lookAgain`: finding it again compares
  // every running application's name with the client's.
  std::optional<Workstation> search(const std::vector<MidiPeer>& peers, std::string_view peerKind,
                                    bool lookAgain);

 private:
  const RunningApplications& applications_;
  std::optional<std::string> wanted_;
  // The process the workstation was last found as.
  std::optional<RunningApplication> process_;
  // The peer the workstation was last found as, and its process.
  std::optional<MidiPeer> peer_;
  pid_t peerProcess_ = 0;
};

// Less than 1.5 s since the last MTC position (0: none yet), on the
// monotonic clock.
bool isTimecodeFresh(std::uint64_t lastMTCUptime, std::uint64_t nowUptimeNs);

// A command came from a page less than 8 s ago (0: never), on the wall clock.
bool isPageConnected(std::int64_t lastWebCommandAtMs, std::int64_t nowMs);

}  // namespace cuewright
