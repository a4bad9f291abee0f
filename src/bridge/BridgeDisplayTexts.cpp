// The texts the window shows, derived from the published fields. In each
// rule list the first line that matches wins.

#include "bridge/BridgeModel.h"
#include "bridge/WorkstationNames.h"

namespace cuewright {
namespace {

// Falls back to kProToolsName when no name is published. publishWorkstation clears the name right
// after the detected flag goes false, so waiting lines normally show that default.
std::string workstationOf(const BridgePublishedState& state) {
  return state.workstationName.value_or(kProToolsName);
}

}  // namespace

std::string BridgeModel::statusHeadline(const BridgePublishedState& state) {
  // The MIDI condition outranks the link flags.
  if (!state.bridgeReady) return "Setup required";
  // Both links must be up. With only one up, the lines below name the side still missing.
  if (state.proToolsDetected && state.safariConnected) return "Ready to sync";
  const std::string workstation = workstationOf(state);
  if (!state.proToolsDetected && !state.safariConnected) {
    return "Waiting for " + workstation + " & Cuewright";
  }
  if (!state.proToolsDetected) return "Waiting for " + workstation;
  // Reached only with the workstation detected and no page connected, as the earlier lines took
  // the other combinations.
  return "Waiting for Cuewright";
}

std::string BridgeModel::statusDetail(const BridgePublishedState& state, std::string_view browser) {
  if (!state.bridgeReady) return "The virtual MIDI connections could not be created.";
  const std::string workstation = workstationOf(state);
  if (state.proToolsDetected && state.safariConnected) {
    // An off mode gets a hint instead of its display name, so "External Sync Off" never appears in
    // this sentence.
    if (state.mode == "off") return "Connected. Select External Sync in Cuewright when needed.";
    return "Connected \u00B7 " + modeDisplayName(state.mode, workstation);
  }
  if (!state.proToolsDetected && !state.safariConnected) {
    return "Open " + workstation + " and a Cuewright session in " + std::string(browser) + ".";
  }
  if (state.proToolsDetected) {
    return workstation + " is detected. Open a Cuewright session in " + std::string(browser) + ".";
  }
  return "Cuewright is connected. Open " + workstation + " to continue.";
}

// Any text other than the two master modes, an unknown or empty one included, reads as off.
std::string BridgeModel::modeDisplayName(std::string_view mode, std::string_view workstation) {
  if (mode == "cuewright-master") return "Cuewright Master";
  if (mode == "protools-master") return std::string(workstation) + " Master";
  return "External Sync Off";
}

std::string BridgeModel::controlSummary(const BridgePublishedState& state) {
  // A recorded MMC text wins whatever the mode, so it shows even when sync is off.
  if (state.lastMMC != bridgetext::kNone) return state.lastMMC;
  return state.mode == "off" ? "Idle" : "Waiting";
}

std::string BridgeModel::timecodeStatusText(const BridgePublishedState& state) {
  // mtcRunning counts only while the timecode is fresh; a stale position never reads as
  // "Receiving".
  if (state.timecodeFresh) return state.mtcRunning ? "Receiving" : "TC detected";
  // A leading "--" marks the placeholder for no position yet, the same test makeEvent uses to
  // leave the timecode out. A stale real position gives "Idle".
  return state.currentTimecode.starts_with("--") ? "Waiting for TC" : "Idle";
}

std::string BridgeModel::statusHeadline() const {
  return statusHeadline(state_);
}
std::string BridgeModel::statusDetail(std::string_view browser) const {
  return statusDetail(state_, browser);
}
// Passes workstationName(), so the detected workstation replaces the static form's default
// argument.
std::string BridgeModel::modeDisplayName() const {
  return modeDisplayName(state_.mode, workstationName());
}
std::string BridgeModel::controlSummary() const {
  return controlSummary(state_);
}
std::string BridgeModel::timecodeStatusText() const {
  return timecodeStatusText(state_);
}

}  // namespace cuewright
