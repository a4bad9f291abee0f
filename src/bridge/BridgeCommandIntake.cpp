// Taking commands from the queue: the drain in slices, dispatch by type, the
// transport intake, and the results reported to the page, cached for
// requests sent again and traced for the diagnostics.

#include "bridge/BridgeModel.h"

namespace cuewright {
namespace {

using namespace bridgetext;

bool isRecordAction(const std::optional<std::string>& action) {
  return action == "record-start" || action == "record-stop";
}

}  // namespace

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

}  // namespace cuewright
