// Following the workstation's clock: the MTC and MMC it sends, the frame-rate
// check, and the watchdog that notices the clock has stopped.

#include <chrono>

#include "bridge/BridgeModel.h"
#include "bridge/WorkstationNames.h"

namespace cuewright {
namespace {

constexpr std::chrono::milliseconds kStopWatchDelay{500};

// Each after the workstation's name, or around it.
constexpr const char* kFollowingAsMaster = " clock received \u00B7 Cuewright following";
constexpr const char* kFollowing = "Following ";
constexpr const char* kMtc = " MTC";
constexpr const char* kMtcStopped = "MTC stopped or interrupted";
constexpr const char* kMtcStoppedEvent = " MTC stopped or was interrupted";

std::int64_t millisecondsSince1970(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

void BridgeModel::handleMTC(const ReceivedMTC& received) {
  publish<BridgeField::mtcMessagesReceived>(state_.mtcMessagesReceived + 1);
  // The MMC handler moves the same mark, so a position older than the latest MMC is dropped too,
  // though already counted. Equal times pass.
  if (received.receivedUptimeNs < lastInputUptime_) return;
  lastInputUptime_ = lastMTCUptime_ = received.receivedUptimeNs;

  const MTCDecodedPosition& position = received.position;
  publish<BridgeField::currentTimecode>(position.timecode.string(position.timebase.dropFrame));
  publish<BridgeField::timecodeFresh>(true);
  publish<BridgeField::proToolsDetected>(true);
  const bool quarterFrame = position.source == kMTCSourceQuarterFrame;

  // Shown, not reported.
  if (state_.mode == "off") return;

  // A position at another rate is shown but never sent as an "mtc" event: the running operation is
  // cancelled and the page gets a status instead. The text is cleared again by the next position
  // at the configured rate.
  if (position.timebase != configuredTimebase_) {
    cancelOperation();
    // The window shows the rate that arrives until one at the page's rate does.
    publish<BridgeField::mismatchedTimebase>(detectedTimebaseText(position.timebase));
    publish<BridgeField::statusText>(timebaseMismatchText(workstationName()));
    return sendStatus();
  }
  publish<BridgeField::mismatchedTimebase>(std::string());

  // Only quarter frames mean a moving clock; a full frame gives a single position and sets this to
  // false.
  publish<BridgeField::mtcRunning>(quarterFrame);
  measureLocateRoundTrip(received);
  if (quarterFrame) {
    publish<BridgeField::statusText>(state_.mode == "cuewright-master"
                                         ? workstationName() + kFollowingAsMaster
                                         : kFollowing + workstationName() + kMtc);
  }

  BridgeEvent event = makeEvent("mtc");
  event.running = quarterFrame;
  event.direction = toString(position.direction);
  event.timecode = state_.currentTimecode;
  event.source = position.source;
  event.rateCode = position.rateCode;
  event.timestampMs = millisecondsSince1970(received.receivedAt);
  send(std::move(event));

  if (quarterFrame) {
    restartStopWatch();
  } else if (stopTask_) {
    // A full frame means the clock stands: no stop to report.
    stopTask_->cancel();
    stopTask_.reset();
  }
}

// Called for each quarter-frame position, so the delay counts from the latest one. The task holds
// only a weak pointer and does nothing if the model is gone by then.
void BridgeModel::restartStopWatch() {
  if (stopTask_) stopTask_->cancel();
  const std::uint64_t remembered = lastMTCUptime_;
  const std::weak_ptr<BridgeModel> weak = weak_from_this();
  stopTask_ = services_.mainThread->postAfter(kStopWatchDelay, [weak, remembered] {
    const auto self = weak.lock();
    if (!self || !self->stopTask_ || self->stopTask_->isCancelled()) return;
    // Guards against a task that a newer position has overtaken: if it was posted for uptime 1.0 s
    // and MTC arrived at 1.3 s, the two values differ and no stop is reported. A clock already
    // marked as not running is not reported again.
    if (self->lastMTCUptime_ != remembered || !self->state_.mtcRunning) return;
    self->publish<BridgeField::mtcRunning>(false);
    self->recordRequested_ = false;
    self->publish<BridgeField::statusText>(kMtcStopped);
    BridgeEvent event = self->makeEvent("mtc-stop");
    event.running = false;
    event.action = "pause";
    event.source = "clock-timeout";
    event.message = self->workstationName() + kMtcStoppedEvent;
    self->send(std::move(event));
  });
}

// Commands count only in the one mode tested here, and only if no newer MTC or MMC came before.
// The rest updates the published state first, so that the event built at the end reads the new
// values.
void BridgeModel::handleMMC(const ReceivedMMC& received) {
  if (state_.mode != "protools-master") return;
  if (received.receivedUptimeNs < lastInputUptime_) return;
  lastInputUptime_ = received.receivedUptimeNs;

  const MMCDecodedCommand& command = received.command;
  // A command that carries another rate is dropped whole, before its position or name is
  // published, but it has already moved the shared input mark.
  if (command.timebase && *command.timebase != configuredTimebase_) return;
  std::optional<std::string> timecode;
  if (command.timecode) {
    timecode = command.timecode->string(configuredTimebase_.dropFrame);
    publish<BridgeField::currentTimecode>(*timecode);
  }
  publish<BridgeField::lastMMC>(std::string("RX ") + toString(command.action));

  switch (command.action) {
    case MMCAction::stop:
    case MMCAction::pause:
    case MMCAction::locate:
      // These three end the run at once. Cancelling the watch keeps a later "mtc-stop" from
      // reporting the same halt a second time.
      publish<BridgeField::mtcRunning>(false);
      recordRequested_ = false;
      if (stopTask_) {
        stopTask_->cancel();
        stopTask_.reset();
      }
      break;
    case MMCAction::play:
    case MMCAction::recordStrobe:
      // Shown as the last command, but no event is sent and the running flag stays as it was; that
      // flag turns true only when quarter frames arrive.
      return;
    case MMCAction::recordExit:
      // Leaves the clock and its watch alone, so the event reports whatever running state the MTC
      // last set.
      break;
  }

  BridgeEvent event = makeEvent("mmc");
  event.action = toString(command.action);
  event.timecode = timecode;
  event.running = state_.mtcRunning;
  event.source = "mmc";
  event.timestampMs = millisecondsSince1970(received.receivedAt);
  send(std::move(event));
}

// The first position the workstation reports at the located time, after the
// locate went out, closes the measurement.
void BridgeModel::measureLocateRoundTrip(const ReceivedMTC& received) {
  // The uptime test also protects the unsigned subtraction below from wrapping round. A position
  // that differs from the located one leaves the measurement open for a later one.
  if (!sentLocate_ || received.receivedUptimeNs < sentLocate_->sentUptimeNs ||
      received.position.timecode != sentLocate_->timecode) {
    return;
  }
  // Nanoseconds to milliseconds: sent at 2,000,000,000 and received at 2,045,000,000 gives 45.0.
  const double elapsedMs =
      static_cast<double>(received.receivedUptimeNs - sentLocate_->sentUptimeNs) / 1e6;
  // Cleared so that further positions at the same time do not measure this locate again.
  sentLocate_.reset();
  publish<BridgeField::locateRoundTripMs>(elapsedMs);
}

}  // namespace cuewright
