// Carrying an accepted transport command out against the workstation: MMC
// through the virtual source, the record action (a keystroke or MMC), and the
// delayed second step of a play or record start.

#include <chrono>

#include "bridge/BridgeModel.h"
#include "midi/codec/MMCCodec.h"

namespace cuewright {
namespace {

constexpr std::chrono::milliseconds kPlayStepDelay{90};
constexpr std::chrono::milliseconds kRecordStepDelay{350};

// "… to " and "… MTC" texts end with the workstation's name or its MTC.
constexpr const char* kLocateSent = "Locate sent to ";
constexpr const char* kPreparingPlay = "Locate sent; preparing Play";
constexpr const char* kPlaySent = "Play sent; waiting for ";
constexpr const char* kPreparingRecord = "Locate sent; preparing REC";
// After the record action's name ("F12"), then the workstation's name.
constexpr const char* kRecordSent = " sent once after Locate; waiting for ";
constexpr const char* kMtc = " MTC";
constexpr const char* kRecordLeft = " sent once to leave record";
constexpr const char* kRecordMMCFailed = "MIDI could not send the record command.";
constexpr const char* kPauseSent = "Pause sent to ";
constexpr const char* kStopSent = "Stop sent to ";
constexpr const char* kLocateFailed = "MIDI could not send the locate.";
// Around the workstation's name.
constexpr const char* kStopBefore = "Stop ";
constexpr const char* kBeforeRecord = " before a located REC start.";
constexpr const char* kNoRecordRequest = "No REC request is active in the Bridge.";

}  // namespace

void BridgeModel::executeTransport(const BridgeCommand& command, const CWTimecode& timecode,
                                   std::string_view action) {
  // A position reported from now on answers this command, not an older one.
  sentLocate_.reset();

  if (action == "seek" || action == "locate" || action == "play") {
    if (state_.mtcRunning) {
      if (midi_) midi_->sendStop();
      publish<BridgeField::mtcRunning>(false);
    }
    if (!locate(command, timecode)) return;
    if (action != "play")
      return reportResult(command, "complete", true, kLocateSent + workstationName());
    reportResult(command, "locate-sent", true, kPreparingPlay);
    return startSecondStep(command, SecondStep::play);
  }

  if (action == "record-start") {
    if (state_.mtcRunning || recordRequested_) {
      return reportResult(command, "failed", false,
                          kStopBefore + workstationName() + kBeforeRecord);
    }
    if (!recordShortcutAvailable()) {
      return reportResult(command, "failed", false, std::string(state_.statusText));
    }
    if (!midi_) return reportResult(command, "failed", false, kLocateFailed);
    midi_->sendStop();
    if (!locate(command, timecode)) return;
    reportResult(command, "locate-sent", true, kPreparingRecord);
    return startSecondStep(command, SecondStep::record);
  }

  if (action == "record-stop") {
    if (!recordRequested_) return reportResult(command, "failed", false, kNoRecordRequest);
    const RecordMethod method = recordKey_.method();
    if (!postRecordShortcut(method, false)) {
      return reportResult(command, "failed", false, std::string(state_.statusText));
    }
    recordRequested_ = false;
    publish<BridgeField::lastMMC>("TX REC stop " + method.exitLabel());
    return reportResult(command, "complete", true, method.exitLabel() + kRecordLeft);
  }

  if (action == "pause" || action == "stop") stopOrPause(command, timecode, action == "pause");
}

// Sends the locate and says what went out; reports the failure otherwise.
bool BridgeModel::locate(const BridgeCommand& command, const CWTimecode& timecode) {
  if (!midi_) {
    reportResult(command, "failed", false, kLocateFailed);
    return false;
  }
  const SendReceipt receipt = midi_->sendLocate(timecode, configuredTimebase_);
  if (receipt.status != kMidiOk) {
    reportResult(command, "failed", false, kLocateFailed);
    return false;
  }
  noteLocateSent(timecode, receipt);
  publish<BridgeField::lastMMC>("TX Locate " + state_.requestedTimecode);
  return true;
}

// Both complete whatever MIDI does: the page must learn that the transport
// is meant to be still.
void BridgeModel::stopOrPause(const BridgeCommand& command, const CWTimecode& timecode,
                              bool pause) {
  if (recordRequested_) {
    // Leaves record first (a workstation may not pause while recording);
    // without the keystroke there is nothing to leave.
    postRecordShortcut(recordKey_.method(), false);
    recordRequested_ = false;
  }
  if (midi_) {
    if (pause) {
      midi_->sendPause();
    } else {
      midi_->sendStop();
    }
    noteLocateSent(timecode, midi_->sendLocate(timecode, configuredTimebase_));
  }
  publish<BridgeField::mtcRunning>(false);
  publish<BridgeField::lastMMC>((pause ? "TX Pause " : "TX Stop ") + state_.requestedTimecode);
  reportResult(command, "complete", true, (pause ? kPauseSent : kStopSent) + workstationName());
}

void BridgeModel::startSecondStep(const BridgeCommand& command, SecondStep step) {
  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  operationTask_ = services_.mainThread->postAfter(
      step == SecondStep::play ? kPlayStepDelay : kRecordStepDelay, [weak, command, step] {
        const auto self = weak.lock();
        if (!self || !self->operationTask_ || self->operationTask_->isCancelled()) return;
        self->runSecondStep(command, step);
      });
}

void BridgeModel::runSecondStep(const BridgeCommand& command, SecondStep step) {
  // Anything that passed intake's ordering since, and any change of master,
  // ends the step without a word.
  if (state_.mode != "cuewright-master" || activeClientId_ != command.clientId ||
      activeSessionId_ != command.sessionId || command.sequence != lastSequence_) {
    return;
  }
  operationTask_.reset();
  if (step == SecondStep::play) {
    if (midi_) midi_->sendPlay();
    publish<BridgeField::lastMMC>("TX Play " + state_.requestedTimecode);
    return reportResult(command, "play-sent", true, kPlaySent + workstationName() + kMtc);
  }
  const RecordMethod method = recordKey_.method();
  if (!postRecordShortcut(method, true)) {
    return reportResult(command, "failed", false, std::string(state_.statusText));
  }
  recordRequested_ = true;
  publish<BridgeField::lastMMC>("TX REC " + method.startLabel() + " " + state_.requestedTimecode);
  reportResult(command, "complete", true,
               method.startLabel() + kRecordSent + workstationName() + kMtc);
}

void BridgeModel::cancelOperation() {
  if (operationTask_) {
    operationTask_->cancel();
    operationTask_.reset();
  }
}

bool BridgeModel::recordShortcutAvailable() {
  const RecordKey::Readiness readiness = recordKey_.readiness();
  publish<BridgeField::recordShortcutReady>(readiness.trusted);
  if (readiness.refusal) publish<BridgeField::statusText>(readiness.refusal);
  return readiness.refusal == nullptr;
}

bool BridgeModel::postRecordShortcut(const RecordMethod& method, bool enter) {
  if (!recordShortcutAvailable()) return false;
  if (!method.isMMC()) return recordKey_.press(method);
  const MMCAction action = enter ? MMCAction::recordStrobe : MMCAction::recordExit;
  if (midi_ &&
      midi_->send(MMCCodec::commandMessage(action, midi_->mmcDeviceID.load())).status == kMidiOk) {
    return true;
  }
  publish<BridgeField::statusText>(kRecordMMCFailed);
  return false;
}

void BridgeModel::noteLocateSent(const CWTimecode& timecode, const SendReceipt& receipt) {
  if (receipt.status != kMidiOk) return;
  sentLocate_ = SentLocate{timecode, receipt.sentUptimeNs};
}

}  // namespace cuewright
