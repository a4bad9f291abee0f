#pragma once

#include <chrono>
#include <thread>

namespace cuewright::testing {

// Real processes, sockets and JACK run on a machine that may be loaded by the
// rest of the suite and slowed by the sanitizers: bounds are generous, and a
// wait ends as soon as its condition holds, so a generous bound costs nothing.
inline constexpr std::chrono::seconds kWaitBound{30};

struct NoStep {
  void operator()() const {}
};

// Polls until done() holds, running step() before each try (to pump a main
// loop, say). True when it held within the bound.
template <typename Done, typename Step = NoStep>
bool waitUntil(Done&& done, std::chrono::nanoseconds bound = kWaitBound, Step&& step = Step{}) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  for (;;) {
    step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace cuewright::testing
