#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace cuewright {

// Cancels a delayed work item. Cancelling after it ran, or twice, is harmless.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A descriptor watched by the main loop. Destroying it (on the main thread)
// ends the watch: no call starts afterwards.
class ReadableWatch {
 public:
  virtual ~ReadableWatch() = default;
};

// The main thread, where all controller state lives. Work posted from any
// thread runs there one item at a time, in posting order.
class MainThreadScheduler {
 public:
  virtual ~MainThreadScheduler() = default;
  virtual void post(std::function<void()> work) = 0;
  // Runs work on the main thread after the delay, unless cancelled first.
  virtual TaskHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
  // Calls onReadable on the main thread each time fd is readable, until the
  // watch is destroyed. onReadable must consume what made it readable. Main
  // thread only.
  virtual std::unique_ptr<ReadableWatch> watchReadable(int fd,
                                                       std::function<void()> onReadable) = 0;
};

}  // namespace cuewright
