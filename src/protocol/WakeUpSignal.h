#pragma once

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

}  // namespace cuewright
