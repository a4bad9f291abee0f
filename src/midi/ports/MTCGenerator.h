#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "support/MainThreadScheduler.h"
#include "support/SerialQueue.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

// The bridge's own MIDI Time Code source. It is only ever stopped: nothing
// arms its timer, so the one thing it can emit is the full-frame message of
// a stop with a final position.
class MTCGenerator : public std::enable_shared_from_this<MTCGenerator> {
 public:
  using SendBytes = std::function<void(std::span<const std::uint8_t>)>;

  static std::shared_ptr<MTCGenerator> create(SendBytes sendBytes);

  MTCGenerator(const MTCGenerator&) = delete;
  MTCGenerator& operator=(const MTCGenerator&) = delete;

  // Must run on queue(). Cancels the timer, if any, then sends the full-frame
  // message of finalPosition, if given, through sendBytes.
  void stop(std::optional<CWTimecode> finalPosition = std::nullopt);

  SerialQueue& queue() { return queue_; }
  const QueueSpecificKey& queueKey() const { return queueKey_; }

  bool hasTimer() const { return timer_.has_value(); }
  const CWTimebase& timebase() const { return timebase_; }
  std::int64_t encodedFrame() const { return encodedFrame_; }
  int piece() const { return piece_; }

 private:
  explicit MTCGenerator(SendBytes sendBytes);

  SendBytes sendBytes_;
  QueueSpecificKey queueKey_;
  SerialQueue queue_;
  std::optional<TaskHandle> timer_;
  std::function<void()> timerHandler_;
  CWTimebase timebase_ = CWTimebase::fps24;
  std::int64_t encodedFrame_ = 0;
  int piece_ = 0;
};

}  // namespace cuewright
