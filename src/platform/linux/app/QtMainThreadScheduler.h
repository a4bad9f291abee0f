#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "support/MainThreadScheduler.h"

class QObject;
class QThread;

namespace cuewright {

// The main-thread scheduler on Qt's event loop (QCoreApplication headless,
// QApplication with a window). Posted work and timers run as events of that
// loop; descriptors are watched with socket notifiers, so nothing polls and
// no thread of ours waits.
class QtMainThreadScheduler final : public MainThreadScheduler {
 public:
  // Create and destroy on the main thread, while the application object
  // exists. Work posted after destruction is dropped.
  QtMainThreadScheduler();
  ~QtMainThreadScheduler() override;
  QtMainThreadScheduler(const QtMainThreadScheduler&) = delete;
  QtMainThreadScheduler& operator=(const QtMainThreadScheduler&) = delete;

  // Any thread; runs in posting order.
  void post(std::function<void()> work) override;
  // Any thread. The delay is rounded up to whole milliseconds.
  TaskHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;
  // Main thread only.
  std::unique_ptr<ReadableWatch> watchReadable(int fd, std::function<void()> onReadable) override;

 private:
  bool onMainThread() const;
  void startTimer(std::chrono::nanoseconds delay, std::function<void()> work);

  QThread* const mainThread_;
  std::mutex mutex_;  // keeps posts from other threads off a context being destroyed
  std::unique_ptr<QObject> context_;
};

}  // namespace cuewright
