#pragma once

#include <functional>
#include <memory>

#include "support/Error.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// SIGINT, SIGTERM and SIGUSR1 taken from a signalfd that the main loop
// watches, so a signal is acted on between two pieces of main-thread work,
// never inside one. One per process.
class ProcessSignals {
 public:
  // Blocks the three signals in the calling thread and so in every thread it
  // starts afterwards: call it first thing in main, before any thread, or a
  // thread that does not block them would take them with their default
  // action.
  static void holdInEveryThread();
  // Holds the signals (in the calling thread) and watches them; onSignal runs
  // on the main thread with the signal number, once per signal received
  // (signals of one kind that arrive together count once).
  static Result<std::unique_ptr<ProcessSignals>> watch(MainThreadScheduler& mainThread,
                                                       std::function<void(int)> onSignal);
  // Lets the signals act as they would without the watch.
  ~ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

 private:
  ProcessSignals() = default;
  void takeSignals();

  int fd_ = -1;
  std::function<void(int)> onSignal_;
  std::unique_ptr<ReadableWatch> watch_;
};

}  // namespace cuewright
