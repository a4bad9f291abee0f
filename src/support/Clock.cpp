#include "support/Clock.h"

#include <time.h>

namespace cuewright {

std::int64_t Clock::wallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point SystemClock::wallNow() const {
  return std::chrono::system_clock::now();
}

std::uint64_t SystemClock::uptimeNs() const {
  // CLOCK_MONOTONIC is shared by every process on the machine, so readings
  // from different processes compare on one scale.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace cuewright
