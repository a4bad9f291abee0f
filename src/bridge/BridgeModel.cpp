// The controller's construction and destruction, its published fields and
// their observers, refresh and the heartbeat's tick, and the event template
// every event starts from. The rest of its behaviour: BridgeCommandIntake,
// BridgeExternalSync, BridgeTransport, BridgeClockFollowing and
// BridgeDiagnostics, and the parts it owns.

#include "bridge/BridgeModel.h"

#include <algorithm>

#include "bridge/WorkstationNames.h"
#include "config/BuildConfig.h"

namespace cuewright {
namespace {

using namespace bridgetext;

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

// ---- Construction and destruction --------------------------------------------

std::shared_ptr<BridgeModel> BridgeModel::create(BridgeServices services) {
  auto model = std::make_shared<BridgeModel>(Passkey{}, std::move(services));
  model->start();
  return model;
}

BridgeModel::BridgeModel(Passkey, BridgeServices services)
    : services_(std::move(services)),
      finder_(services_.applications, services_.workstation),
      recordKey_(services_.accessibility, services_.applications, services_.keyPoster,
                 services_.recordMethod, [this] { return findWorkstation(true); }),
      heartbeat_(services_.mainThread, kHeartbeatInterval) {
  // 1. The published fields (their initial values), the permission read once.
  state_.recordShortcutReady = recordKey_.permitted();
  // 2. The dispatcher, which discovers the extension now.
  dispatcher_ =
      EventDispatcher::create(services_.catalogue, services_.dispatch, services_.mainThread);
  // 3. The private fields hold their initial values from their declarations.
}

void BridgeModel::start() {
  // 4. Commands left from before this start are never executed.
  services_.queue.purgeStaleCommands(0);

  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  // 5.
  dispatcher_->onDelivery = [weak](bool success, const std::optional<std::string>& errorText) {
    if (const auto self = weak.lock()) self->onDelivery(success, errorText);
  };
  // A page whose extension reconnects (a bridge restarted, a relay started
  // again) hears the status at once, not at the next heartbeat. Listening
  // before the first status leaves no gap between the two.
  services_.dispatch->onReceiverJoined(
      [weak, mainThread = services_.mainThread](const std::string& extensionIdentifier) {
        mainThread->post([weak, extensionIdentifier] {
          if (const auto self = weak.lock()) self->receiverJoined(extensionIdentifier);
        });
      });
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
  services_.dispatch->onReceiverJoined(nullptr);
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
  std::shared_ptr<MidiPorts> ports = std::move(created).value();
  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  ports->onMTC = [weak](const ReceivedMTC& received) {
    if (const auto self = weak.lock()) self->handleMTC(received);
  };
  ports->onMMC = [weak](const ReceivedMMC& received) {
    if (const auto self = weak.lock()) self->handleMMC(received);
  };
  ports->setTimebaseHint(configuredTimebase_);
  // A workstation connecting or going is seen at once, not at the next tick.
  ports->watchPeers([weak] {
    if (const auto self = weak.lock()) self->publishWorkstation(self->findWorkstation());
  });
  midi_ = std::move(ports);
  // Its peers are known now.
  publishWorkstation(findWorkstation());
  publish<BridgeField::bridgeReady>(true);
  return std::nullopt;
}

void BridgeModel::refresh() {
  publish<BridgeField::recordShortcutReady>(recordKey_.permitted());
  updateDetection();
  if (const auto error = ensurePorts()) {
    publish<BridgeField::bridgeReady>(false);
    publish<BridgeField::statusText>(kCoreMidiErrorPrefix + error->description);
  }
  if (state_.bridgeReady) {
    publish<BridgeField::statusText>(connectionsRefreshedText());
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
      publish<BridgeField::statusText>(connectionsRefreshedText());
    }
  }
  sendStatus();
}

void BridgeModel::updateDetection() {
  publishWorkstation(findWorkstation());
  publish<BridgeField::timecodeFresh>(isTimecodeFresh(lastMTCUptime_, services_.clock.uptimeNs()));
}

std::optional<RunningApplication> BridgeModel::findProTools() const {
  return cuewright::findProTools(services_.applications.list());
}

// While the workstation found as a process runs, only that process is looked
// at; once it is gone, every running application and the peers.
std::optional<Workstation> BridgeModel::findWorkstation(bool forKey) {
  if (auto known = finder_.knownProcess()) return known;
  const std::vector<MidiPeer> peers = midi_ ? midi_->connectedPeers() : std::vector<MidiPeer>{};
  const std::string kind = midi_ ? midi_->peerKind() : std::string();
  return finder_.search(peers, kind, forKey);
}

// The name is in place before the flag says running, and the flag says
// stopped before the name goes, so that every line about the flag names the
// workstation it is about.
void BridgeModel::publishWorkstation(std::optional<Workstation> found) {
  workstation_ = std::move(found);
  if (workstation_) {
    publish<BridgeField::workstationName>(workstation_->displayName);
    publish<BridgeField::workstationFoundBy>(workstation_->foundBy);
    publish<BridgeField::proToolsDetected>(true);
  } else {
    publish<BridgeField::proToolsDetected>(false);
    publish<BridgeField::workstationName>(std::nullopt);
    publish<BridgeField::workstationFoundBy>(std::nullopt);
  }
}

std::string BridgeModel::workstationName() const {
  return state_.workstationName.value_or(kProToolsName);
}

std::string BridgeModel::connectionsRefreshedText() const {
  return kConnectionsRefreshedBefore + workstationShortName(workstationName()) +
         kConnectionsRefreshedAfter;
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

bool BridgeModel::presentAndNotEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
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
  dispatcher_->sendEvent(std::move(event));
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

void BridgeModel::receiverJoined(const std::string& extensionIdentifier) {
  if (dispatcher_->extensionBundleIdentifier() == extensionIdentifier) sendStatus();
}

void BridgeModel::onDelivery(bool success, const std::optional<std::string>& errorText) {
  if (success) {
    publish<BridgeField::safariEventsSent>(state_.safariEventsSent + 1);
  }
  publish<BridgeField::safariDeliveryError>(errorText);
}

}  // namespace cuewright
