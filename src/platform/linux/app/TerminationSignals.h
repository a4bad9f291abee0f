#pragma once

#include <functional>
#include <memory>

#include "support/Error.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// SIGINT and SIGTERM turned into a readable descriptor (a self-pipe) that the
// main loop watches, so a signal ends the program between two pieces of
// main-thread work, never inside one. One per process.
class TerminationSignals {
 public:
  // Installs the handlers; onSignal runs on the main thread with the signal
  // number, once per signal received.
  static Result<std::unique_ptr<TerminationSignals>> watch(MainThreadScheduler& mainThread,
                                                           std::function<void(int)> onSignal);
  // Puts the default handlers back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  TerminationSignals() = default;
  void takeSignals();

  std::function<void(int)> onSignal_;
  std::unique_ptr<ReadableWatch> watch_;
};

}  // namespace cuewright
