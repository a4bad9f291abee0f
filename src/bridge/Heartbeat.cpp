#include "bridge/Heartbeat.h"

namespace cuewright {

// What a pending tick reaches through a weak reference: gone once stopped.
struct Heartbeat::Loop {
  std::shared_ptr<MainThreadScheduler> mainThread;
  std::chrono::nanoseconds interval;
  std::function<void()> tick;
  TaskHandle task;
};

Heartbeat::Heartbeat(std::shared_ptr<MainThreadScheduler> mainThread,
                     std::chrono::nanoseconds interval)
    : mainThread_(std::move(mainThread)), interval_(interval) {}

Heartbeat::~Heartbeat() {
  stop();
}

void Heartbeat::start(std::function<void()> tick) {
  stop();
  loop_ = std::make_shared<Loop>(Loop{mainThread_, interval_, std::move(tick), {}});
  scheduleNext(loop_);
}

void Heartbeat::stop() {
  if (!loop_) return;
  loop_->task.cancel();
  loop_.reset();
}

void Heartbeat::scheduleNext(const std::shared_ptr<Loop>& loop) {
  const std::weak_ptr<Loop> weak = loop;
  loop->task = loop->mainThread->postAfter(loop->interval, [weak] {
    const auto live = weak.lock();
    if (!live || live->task.isCancelled()) return;
    live->tick();
    // A tick may stop the heartbeat; then there is no next one.
    if (live->task.isCancelled()) return;
    scheduleNext(live);
  });
}

}  // namespace cuewright
