#include "bridge/BridgeModel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "config/BuildConfig.h"

namespace cuewright {
namespace {

using namespace bridgetext;

constexpr std::array<std::string_view, 3> kModes = {"off", "cuewright-master", "protools-master"};
constexpr std::int64_t kMaxDeviceId = 127;

bool isOneOf(std::string_view value, const auto& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool isRecordAction(const std::optional<std::string>& action) {
  return action == "record-start" || action == "record-stop";
}

bool presentAndNotEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

BridgeTimebasePayload payloadOf(const CWTimebase& timebase) {
  return {timebase.numerator, timebase.denominator, timebase.nominal, timebase.dropFrame};
}

}  // namespace

bool formsUrl(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text.front())) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!(isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

std::string detectedTimebaseText(const CWTimebase& timebase) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f %s",
                static_cast<double>(timebase.numerator) / static_cast<double>(timebase.denominator),
                timebase.dropFrame ? "DF" : "NDF");
  return text;
}

// ---- Construction and destruction --------------------------------------------

std::shared_ptr<BridgeModel> BridgeModel::create(BridgeServices services) {
  auto model = std::make_shared<BridgeModel>(Passkey{}, std::move(services));
  model->start();
  return model;
}

BridgeModel::BridgeModel(Passkey, BridgeServices services)
    : services_(std::move(services)),
      recordKey_(services_.accessibility, services_.applications, services_.keyPoster),
      heartbeat_(services_.mainThread, kHeartbeatInterval) {
  // 1. The published fields (their initial values), the permission read once.
  state_.recordShortcutReady = services_.accessibility.isProcessTrusted();
  // 2. The dispatcher, which discovers the extension now.
  safari_ =
      SafariBridgeDispatcher::create(services_.catalogue, services_.dispatch, services_.mainThread);
  // 3. The private fields hold their initial values from their declarations.
}

void BridgeModel::start() {
  // 4. Commands left from before this start are never executed.
  services_.queue.purgeStaleCommands(0);

  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  // 5.
  safari_->onDelivery = [weak](bool success, const std::optional<std::string>& errorText) {
    if (const auto self = weak.lock()) self->onDelivery(success, errorText);
  };
  // 6.
  refresh();
  // 7. The handler may run on a thread of the signal's; the drain runs on
  // the main thread.
  const std::shared_ptr<MainThreadScheduler> mainThread = services_.mainThread;
  auto observation = services_.wakeUp.observe([weak, mainThread] {
    mainThread->post([weak] {
      if (const auto self = weak.lock()) self->onQueueWakeUp();
    });
  });
  if (observation) {
    wakeUpObservation_ = std::move(observation).value();
  } else {
    wakeUpError_ = observation.error();
  }
  // 8.
  heartbeat_.start([weak] {
    if (const auto self = weak.lock()) self->heartbeatTick();
  });
}

BridgeModel::~BridgeModel() {
  if (operationTask_) operationTask_->cancel();
  heartbeat_.stop();
  if (stopTask_) stopTask_->cancel();
  wakeUpObservation_.reset();
  // The fields go next; the MIDI ports tear down when their last reference
  // (ours) goes.
}

// ---- Published fields -----------------------------------------------------------

std::shared_ptr<void> BridgeModel::observe(Observer observer) {
  auto handle = std::make_shared<Observer>(std::move(observer));
  observers_.push_back(handle);
  return handle;
}

void BridgeModel::announce(BridgeField field) {
  std::vector<std::shared_ptr<Observer>> live;
  live.reserve(observers_.size());
  std::erase_if(observers_, [&](const std::weak_ptr<Observer>& weak) {
    auto observer = weak.lock();
    if (!observer) return true;
    live.push_back(std::move(observer));
    return false;
  });
  for (const auto& observer : live) (*observer)(field);
}

// ---- Refresh, heartbeat, detection ---------------------------------------------

std::optional<MidiError> BridgeModel::ensurePorts() {
  if (midi_ && services_.midiPorts.lost(*midi_)) {
    midi_.reset();
    publish<BridgeField::bridgeReady>(false);
  }
  if (midi_) return std::nullopt;
  auto created = services_.midiPorts.create();
  if (!created) return created.error();
  std::shared_ptr<CoreMIDIBridge> ports = std::move(created).value();
  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  ports->onMTC = [weak](const ReceivedMTC& received) {
    if (const auto self = weak.lock()) self->handleMTC(received);
  };
  ports->onMMC = [weak](const ReceivedMMC& received) {
    if (const auto self = weak.lock()) self->handleMMC(received);
  };
  ports->setTimebaseHint(configuredTimebase_);
  midi_ = std::move(ports);
  publish<BridgeField::bridgeReady>(true);
  return std::nullopt;
}

void BridgeModel::refresh() {
  publish<BridgeField::recordShortcutReady>(services_.accessibility.isProcessTrusted());
  updateDetection();
  if (const auto error = ensurePorts()) {
    publish<BridgeField::bridgeReady>(false);
    publish<BridgeField::statusText>(kCoreMidiErrorPrefix + error->description);
  }
  if (state_.bridgeReady) {
    publish<BridgeField::statusText>(kConnectionsRefreshed);
  }
  sendStatus();
}

void BridgeModel::heartbeatTick() {
  drainCommandQueue();
  const std::int64_t now = services_.clock.wallMs();
  publish<BridgeField::safariConnected>(isPageConnected(lastWebCommandAt_, now));
  updateDetection();
  // A MIDI system that was missing may have come up since, and one that went
  // away (a stopped JACK server) leaves ports that never work again: both
  // are put right here, so the bridge recovers without a window.
  if (!midi_ || services_.midiPorts.lost(*midi_)) {
    const bool hadPorts = midi_ != nullptr;
    if (const auto error = ensurePorts()) {
      if (hadPorts) {
        publish<BridgeField::statusText>(kCoreMidiErrorPrefix + error->description);
      }
    } else {
      publish<BridgeField::statusText>(kConnectionsRefreshed);
    }
  }
  sendStatus();
}

void BridgeModel::updateDetection() {
  publish<BridgeField::proToolsDetected>(findProTools().has_value());
  publish<BridgeField::timecodeFresh>(isTimecodeFresh(lastMTCUptime_, services_.clock.uptimeNs()));
}

std::optional<RunningApplication> BridgeModel::findProTools() const {
  return cuewright::findProTools(services_.applications.list());
}

void BridgeModel::openAccessibilitySettings() {
  if (services_.accessibilitySettingsUrl && formsUrl(*services_.accessibilitySettingsUrl)) {
    services_.urlOpener.open(*services_.accessibilitySettingsUrl);
  }
  refresh();
}

void BridgeModel::openWebApplication() {
  if (formsUrl(services_.homeUrl)) services_.urlOpener.open(services_.homeUrl);
}

// ---- Events ---------------------------------------------------------------------

BridgeEvent BridgeModel::makeEvent(std::string_view type) const {
  BridgeEvent event{std::string(type)};
  event.connected = state_.bridgeReady;
  event.running = state_.mtcRunning;
  if (!state_.currentTimecode.starts_with("--")) event.timecode = state_.currentTimecode;
  event.source = state_.mode;
  if (midi_) event.deviceId = midi_->mmcDeviceID.load();
  event.timestampMs = services_.clock.wallMs();
  event.protocolVersion = config::kProtocolVersion;
  event.clientId = activeClientId_;
  event.sessionId = activeSessionId_;
  event.timebase = payloadOf(configuredTimebase_);
  event.bridgeVersion = kBridgeVersion;
  return event;
}

void BridgeModel::send(BridgeEvent event) {
  safari_->sendEvent(std::move(event));
}

void BridgeModel::sendStatus(const BridgeCommand* replyingTo) {
  BridgeEvent event = makeEvent("status");
  event.message = kStatusPrefix + state_.statusText;
  event.requestedTimecode = state_.requestedTimecode;
  event.observedTimecode = state_.currentTimecode;
  event.phase = state_.commandPhase;
  if (replyingTo) {
    event.requestId = replyingTo->requestId;
    event.replyToClientId = replyingTo->clientId;
    const bool ok = replyingTo->protocolVersion == config::kProtocolVersion &&
                    presentAndNotEmpty(replyingTo->clientId) &&
                    presentAndNotEmpty(replyingTo->requestId);
    event.ok = ok;
    if (!ok) event.message = kMissingHandshake;
  }
  send(std::move(event));
}

void BridgeModel::onDelivery(bool success, const std::optional<std::string>& errorText) {
  if (success) {
    publish<BridgeField::safariEventsSent>(state_.safariEventsSent + 1);
  }
  publish<BridgeField::safariDeliveryError>(errorText);
}

// ---- Command intake -------------------------------------------------------------

void BridgeModel::drainCommandQueue() {
  services_.queue.purgeStaleCommands(kStaleCommandSeconds);
  drainPending();
}

void BridgeModel::onQueueWakeUp() {
  drainPending();
}

// Takes the queued commands, a slice at a time: after kDrainSliceCommands
// commands or kDrainSliceBudget the rest is left to a continuation posted
// behind the main thread's other work, so MTC, the window and the event
// socket are served while a backlog drains. The queue purges what aged out
// whenever it is asked for work, so the drain lists the folder about once
// however long the backlog. It ends when a step takes nothing, so an entry
// the queue cannot hand out or remove never keeps it going, and when a step
// takes the very command the step before took (a file that could not be
// deleted): the rest waits for the next wake-up or tick.
void BridgeModel::drainPending(std::optional<BridgeCommand> previous) {
  const std::uint64_t began = services_.clock.uptimeNs();
  for (std::size_t taken = 0; services_.queue.hasPendingCommands(); ++taken) {
    if (taken > 0 && (taken == kDrainSliceCommands || sliceSpent(began))) {
      return continueDrainLater(std::move(previous));
    }
    auto command = processNextCommand();
    if (!command || command == previous) return;
    previous = std::move(command);
  }
}

bool BridgeModel::sliceSpent(std::uint64_t beganUptimeNs) const {
  const std::uint64_t now = services_.clock.uptimeNs();
  return now >= beganUptimeNs &&
         now - beganUptimeNs >= static_cast<std::uint64_t>(kDrainSliceBudget.count());
}

void BridgeModel::continueDrainLater(std::optional<BridgeCommand> previous) {
  if (drainContinues_) return;  // one continuation is enough
  drainContinues_ = true;
  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  services_.mainThread->post([weak, previous = std::move(previous)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    self->drainContinues_ = false;
    self->drainPending(std::move(previous));
  });
}

std::optional<BridgeCommand> BridgeModel::processNextCommand() {
  auto command = services_.queue.dequeueNextCommand();
  if (!command) return std::nullopt;
  publish<BridgeField::safariConnected>(true);
  lastWebCommandAt_ = services_.clock.wallMs();
  publish<BridgeField::webCommandsReceived>(state_.webCommandsReceived + 1);
  if (command->type == "hello" || command->type == "status-request") {
    sendStatus(&*command);
  } else if (command->type == "configure") {
    handleConfigure(*command);
  } else if (command->type == "transport") {
    handleTransport(*command);
  }
  return command;
}

void BridgeModel::handleTransport(const BridgeCommand& command) {
  publish<BridgeField::commandsReceived>(state_.commandsReceived + 1);
  publish<BridgeField::lastRequestId>(command.requestId.value_or(kMissingId));

  const TransportVerdict verdict = checkTransport(command, {.mode = state_.mode,
                                                            .activeClientId = activeClientId_,
                                                            .activeSessionId = activeSessionId_,
                                                            .lastSequence = lastSequence_,
                                                            .nowMs = services_.clock.wallMs(),
                                                            .timebase = configuredTimebase_,
                                                            .answered = requestCache_});
  if (verdict.sequence) lastSequence_ = *verdict.sequence;
  switch (verdict.outcome) {
    case TransportVerdict::Outcome::rejected:
      return reportResult(command, "rejected", false, verdict.message);
    case TransportVerdict::Outcome::answerFromCache:
      return answerFromCache(command, *verdict.cached);
    case TransportVerdict::Outcome::accepted:
      break;
  }
  const CWTimecode& timecode = *verdict.timecode;
  cancelOperation();
  publish<BridgeField::requestedTimecode>(timecode.string(configuredTimebase_.dropFrame));
  publish<BridgeField::locateRoundTripMs>(std::nullopt);
  reportResult(command, "received", true, kCommandReceived);
  executeTransport(command, timecode, *command.action);
}

void BridgeModel::answerFromCache(const BridgeCommand& command, const BridgeEvent& cached) {
  // A copy: sending may reach code that changes the cache.
  sendResult(command, BridgeEvent(cached));
}

BridgeEvent BridgeModel::resultEvent(std::string_view type, const BridgeCommand& command, bool ok,
                                     std::string_view message) const {
  BridgeEvent event = makeEvent(type);
  event.requestId = command.requestId;
  event.clientId = command.clientId;
  event.sessionId = command.sessionId;
  event.ok = ok;
  event.message = std::string(message);
  return event;
}

void BridgeModel::reportResult(const BridgeCommand& command, std::string_view phase, bool ok,
                               std::string_view message) {
  publish<BridgeField::commandPhase>(std::string(phase));
  publish<BridgeField::statusText>(std::string(message));

  BridgeEvent event = resultEvent("command-result", command, ok, message);
  event.action = command.action;
  event.sequence = command.sequence;
  event.phase = std::string(phase);
  event.requestedTimecode = command.timecode;
  event.observedTimecode = state_.currentTimecode;
  event.positionConfirmed = false;
  event.recordConfirmed = false;
  event.roundTripMs = state_.locateRoundTripMs;

  if (command.requestId) requestCache_.remember(*command.requestId, event);

  sendResult(command, std::move(event));
  trace_.append(command, phase, message, services_.clock.wallMs(), state_.currentTimecode);
}

// Record commands also answer every refusal and failure, and completion.
void BridgeModel::sendResult(const BridgeCommand& command, BridgeEvent result) {
  const bool answersRecord =
      isRecordAction(command.action) && (result.ok == false || result.phase == "complete");
  if (!answersRecord) return send(std::move(result));
  BridgeEvent record = result;
  record.type = "record-result";
  send(std::move(result));
  send(std::move(record));
}

// executeTransport and its second steps: BridgeTransport.cpp. handleMTC,
// handleMMC and the stop watchdog: BridgeClockFollowing.cpp.

// ---- External Sync configuration -------------------------------------------------

void BridgeModel::handleConfigure(const BridgeCommand& command) {
  // 1-2.
  const std::string newMode = command.mode.value_or("off");
  if (!isOneOf(newMode, kModes)) return reportConfigured(command, false, kInvalidMode);
  // 3. Only the active client may switch off, and anyone else is not answered.
  if (newMode == "off" && activeClientId_ &&
      (!command.clientId || *command.clientId != *activeClientId_)) {
    return;
  }
  // 4-6.
  if (command.protocolVersion != config::kProtocolVersion ||
      !presentAndNotEmpty(command.clientId) || !command.requestId) {
    return reportConfigured(command, false, kMissingMetadata);
  }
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
    cancelOperation();
    if (state_.mode == "cuewright-master" && recordRequested_ && midi_) midi_->sendStop();
    recordRequested_ = false;
    if (stopTask_) stopTask_->cancel();
    if (midi_) midi_->stopGenerator();
    publish<BridgeField::mtcRunning>(false);
    lastInputUptime_ = 0;
    lastMTCUptime_ = 0;
    lastSequence_ = -1;
    // Its position would be reported under the old configuration.
    sentLocate_.reset();
  }
  // 9.
  configuredTimebase_ = newTimebase;
  if (midi_) {
    midi_->setTimebaseHint(newTimebase);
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
  publish<BridgeField::statusText>(newMode == "off" ? std::string(kSyncOff)
                                                    : newMode + kWaitingForMtcSuffix);
  const std::string message = state_.statusText;
  reportConfigured(command, true, message);
  sendStatus();
}

void BridgeModel::reportConfigured(const BridgeCommand& command, bool ok,
                                   std::string_view message) {
  publish<BridgeField::statusText>(std::string(message));
  BridgeEvent event = resultEvent("configured", command, ok, message);
  event.action = command.mode;
  event.replyToClientId = command.clientId;
  send(std::move(event));
}

}  // namespace cuewright
