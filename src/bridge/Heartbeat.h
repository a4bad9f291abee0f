#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "support/MainThreadScheduler.h"

namespace cuewright {

// A tick on the main thread every interval, from start until stop or
// destruction; no tick runs after either. The next interval begins when a
// tick ends.
class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<MainThreadScheduler> mainThread, std::chrono::nanoseconds interval);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts ticking, in place of any earlier start.
  void start(std::function<void()> tick);
  void stop();

 private:
  struct Loop;
  static void scheduleNext(const std::shared_ptr<Loop>& loop);

  std::shared_ptr<MainThreadScheduler> mainThread_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace cuewright
