#pragma once

#include <functional>
#include <memory>

#include "support/Error.h"

namespace cuewright {

// Posts the queue's wake-up signal to whoever observes it, in any process.
// It carries no data and is only a hint to look at the queue, so a lost or
// extra signal is harmless. post() never blocks and never fails, also when
// nobody observes.
class WakeUpPoster {
 public:
  virtual ~WakeUpPoster() = default;
  virtual void post() = 0;
};

// One registration for the wake-up signal. Destroying it removes the
// observer: no call to its handler starts afterwards.
class WakeUpObservation {
 public:
  virtual ~WakeUpObservation() = default;
};

// Registers handlers for the wake-up signal posted by any process. A handler
// runs on the main thread after signals arrive; several signals may be merged
// into one call, and one may be lost, so a handler only looks at the queue.
class WakeUpObserver {
 public:
  virtual ~WakeUpObserver() = default;
  virtual Result<std::unique_ptr<WakeUpObservation>> observe(std::function<void()> onSignal) = 0;
};

}  // namespace cuewright
