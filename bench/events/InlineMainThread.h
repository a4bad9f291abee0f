#pragma once

#include <functional>
#include <memory>

#include "support/MainThreadScheduler.h"

namespace cuewright::bench {

// A main thread that runs posted work at once, on the posting thread, so a
// harness counts completions where they land. Timers and descriptor watches
// are not used by these harnesses.
class InlineMainThread final : public MainThreadScheduler {
 public:
  void post(std::function<void()> work) override { work(); }
  TaskHandle postAfter(std::chrono::nanoseconds, std::function<void()>) override { return {}; }
  std::unique_ptr<ReadableWatch> watchReadable(int, std::function<void()>) override {
    return nullptr;
  }
};

}  // namespace cuewright::bench
