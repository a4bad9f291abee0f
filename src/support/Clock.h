#pragma once

#include <chrono>
#include <cstdint>

namespace cuewright {

// The two clocks of the system: wall-clock time, and the monotonic uptime
// clock in nanoseconds (the one clock for receive times, freshness windows,
// watchdogs and queue file names). Injected so tests run on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::uint64_t uptimeNs() const = 0;

  // Milliseconds since 1970-01-01 UTC, truncated toward zero.
  std::int64_t wallMs() const;
};

// CLOCK_MONOTONIC and the system clock.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override;
  std::uint64_t uptimeNs() const override;

  static const SystemClock& instance();
};

}  // namespace cuewright
