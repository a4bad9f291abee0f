/*
 * Sets up a timecode generator with its own serial queue and stops it on request, optionally
 * sending a last full-frame position. Objects come from create as shared pointers, which stop
 * relies on when it calls shared_from_this.
 */
#include "midi/ports/MTCGenerator.h"

#include <cassert>

#include "config/BuildConfig.h"
#include "midi/codec/MTCCodec.h"

namespace cuewright {

namespace {
constexpr std::uint8_t kAllCallDevice = 0x7F;
}

std::shared_ptr<MTCGenerator> MTCGenerator::create(SendBytes sendBytes) {
  return std::shared_ptr<MTCGenerator>(new MTCGenerator(std::move(sendBytes)));
}

MTCGenerator::MTCGenerator(SendBytes sendBytes)
    : sendBytes_(std::move(sendBytes)),
      queue_(config::kGeneratorQueueLabel, QueuePriority::userInteractive) {
  // Marks the queue with the value that stop asserts on to prove it runs there.
  queue_.setSpecific(queueKey_, 1);
}

void MTCGenerator::stop(std::optional<CWTimecode> finalPosition) {
  assert(SerialQueue::currentSpecific(queueKey_) == std::uint8_t{1});
  // The send callback may let go of the last owner; stay alive until done.
  const auto keepAlive = shared_from_this();
  if (timer_) {
    // The handler is emptied before the cancel, so a call through timerHandler_ from here on does
    // nothing.
    timerHandler_ = [] {};
    timer_->cancel();
    timer_.reset();
  }
  if (finalPosition) {
    const auto message = MTCCodec::fullFrameMessage(*finalPosition, timebase_, kAllCallDevice);
    const SendBytes send = sendBytes_;
    // An empty callback means the message is built but not sent.
    if (send) send(message);
  }
}

}  // namespace cuewright
