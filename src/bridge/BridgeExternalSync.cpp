// The External Sync configuration a page sends: its checks, the reset when
// the configuration really changes, and the answer.

#include <algorithm>
#include <array>
#include <cstdio>

#include "bridge/BridgeModel.h"
#include "config/BuildConfig.h"

namespace cuewright {
namespace {

using namespace bridgetext;

constexpr std::array<std::string_view, 3> kModes = {"off", "cuewright-master", "protools-master"};
constexpr std::int64_t kMaxDeviceId = 127;

// The match is exact and case-sensitive.
bool isMode(std::string_view mode) {
  return std::find(kModes.begin(), kModes.end(), mode) != kModes.end();
}

}  // namespace

std::string detectedTimebaseText(const CWTimebase& timebase) {
  char text[64];
  // The casts keep the division from being an integer one: 30000 over 1001 with dropFrame set
  // gives "29.970 DF", not 29.
  std::snprintf(text, sizeof text, "%.3f %s",
                static_cast<double>(timebase.numerator) / static_cast<double>(timebase.denominator),
                timebase.dropFrame ? "DF" : "NDF");
  return text;
}

// Every check comes before the first change to the configuration, so a refused command alters only
// the status text and leaves mode, client, session and clock as they were.
void BridgeModel::handleConfigure(const BridgeCommand& command) {
  // 1-2.
  const std::string newMode = command.mode.value_or("off");
  // A command without a mode counts as "off" from here on.
  if (!isMode(newMode)) return reportConfigured(command, false, kInvalidMode);
  // 3. Only the active client may switch off, and anyone else is not answered.
  if (newMode == "off" && activeClientId_ &&
      (!command.clientId || *command.clientId != *activeClientId_)) {
    // With no active client the condition fails, and an "off" from any page goes on to the checks
    // below.
    return;
  }
  // 4-6.
  if (command.protocolVersion != config::kProtocolVersion ||
      !presentAndNotEmpty(command.clientId) || !command.requestId) {
    // Past this point clientId holds a value, which the comparison in step 7 dereferences.
    return reportConfigured(command, false, kMissingMetadata);
  }
  // Switching off needs no session, but it still needs a supported timebase below.
  if (newMode != "off" && !presentAndNotEmpty(command.sessionId)) {
    return reportConfigured(command, false, kMissingSession);
  }
  if (!command.timebase || !command.timebase->isSupported()) {
    return reportConfigured(command, false, kUnsupportedRate);
  }
  const CWTimebase newTimebase = command.timebase->timebase();

  // 7. The device ID alone is not a change.
  const bool unchanged =
      newMode == state_.mode && activeClientId_ && *activeClientId_ == *command.clientId &&
      command.sessionId == activeSessionId_ && newTimebase == configuredTimebase_;
  // 8.
  if (!unchanged) {
    // Runs first so that no pending second step acts under the new configuration. An "off" clears
    // activeClientId_ below, so repeating it comes through here again.
    cancelOperation();
    // state_.mode still holds the old mode, since the new one is published only in step 9;
    // publishing earlier would lose this stop.
    if (state_.mode == "cuewright-master" && recordRequested_ && midi_) midi_->sendStop();
    recordRequested_ = false;
    if (stopTask_) stopTask_->cancel();
    if (midi_) midi_->stopGenerator();
    publish<BridgeField::mtcRunning>(false);
    publish<BridgeField::mismatchedTimebase>(std::string());
    lastInputUptime_ = 0;
    lastMTCUptime_ = 0;
    // Back to the initial value, so sequence numbering starts afresh; an unchanged configuration
    // keeps the last number.
    lastSequence_ = -1;
    // Its position would be reported under the old configuration.
    sentLocate_.reset();
  }
  // 9.
  configuredTimebase_ = newTimebase;
  // Without ports the hint is not lost: ensurePorts passes configuredTimebase_ to the ports it
  // creates.
  if (midi_) {
    midi_->setTimebaseHint(newTimebase);
    // An ID outside 0 to 127 is ignored and the command still succeeds. The range is tested before
    // the cast, which would turn 256 into 0.
    if (command.deviceId && *command.deviceId >= 0 && *command.deviceId <= kMaxDeviceId) {
      midi_->mmcDeviceID.store(static_cast<std::uint8_t>(*command.deviceId));
    }
  }
  publish<BridgeField::mode>(newMode);
  if (newMode == "off") {
    activeClientId_.reset();
    activeSessionId_.reset();
  } else {
    activeClientId_ = command.clientId;
    activeSessionId_ = command.sessionId;
  }
  publish<BridgeField::detectedTimebase>(detectedTimebaseText(newTimebase));
  publish<BridgeField::statusText>(newMode == "off"
                                       ? std::string(kSyncOff)
                                       : newMode + kClockFrom + workstationName() + kWaitingForMtc);
  // A copy, because reportConfigured publishes statusText while it holds a view of the message.
  const std::string message = state_.statusText;
  reportConfigured(command, true, message);
  // Follows the answer, so that the status event carries the new mode, client and session.
  sendStatus();
}

// Refusals and successes both end here. The action echoes the mode as sent, so it stays empty when
// the command had none.
void BridgeModel::reportConfigured(const BridgeCommand& command, bool ok,
                                   std::string_view message) {
  publish<BridgeField::statusText>(std::string(message));
  BridgeEvent event = resultEvent("configured", command, ok, message);
  event.action = command.mode;
  event.replyToClientId = command.clientId;
  send(std::move(event));
}

}  // namespace cuewright
