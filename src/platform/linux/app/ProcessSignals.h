#pragma once

#include <functional>
#include <memory>

#include "support/Error.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// SIGINT, SIGTERM and SIGUSR1 turned into a readable descriptor (a self-pipe)
// that the main loop watches, so a signal is acted on between two pieces of
// main-thread work, never inside one. One per process.
class ProcessSignals {
 public:
  // Installs the handlers; onSignal runs on the main thread with the signal
  // number, once per signal received.
  static Result<std::unique_ptr<ProcessSignals>> watch(MainThreadScheduler& mainThread,
                                                       std::function<void(int)> onSignal);
  // Puts the default handlers back.
  ~ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

 private:
  ProcessSignals() = default;
  void takeSignals();

  std::function<void(int)> onSignal_;
  std::unique_ptr<ReadableWatch> watch_;
};

}  // namespace cuewright
