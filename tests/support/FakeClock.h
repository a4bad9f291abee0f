/*
 * Keeps wall time and uptime as two atomic counters, so other threads can read them while a test
 * moves them. advance() shifts both by the same amount.
 */
#pragma once

#include <atomic>

#include "support/Clock.h"

namespace cuewright::testing {

// Virtual time: moves only when a test says so.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wallNs_.load()));
  }
  std::uint64_t uptimeNs() const override { return uptimeNs_.load(); }

  void advance(std::chrono::nanoseconds by) {
    uptimeNs_ += static_cast<std::uint64_t>(by.count());
    wallNs_ += by.count();
  }
  // Moves wall time alone, even backwards, and leaves uptime as it was.
  void setWallMs(std::int64_t ms) { wallNs_ = ms * 1'000'000; }

 private:
  std::atomic<std::uint64_t> uptimeNs_{1'000'000'000};
  std::atomic<std::int64_t> wallNs_{1'700'000'000'000'000'000};
};

}  // namespace cuewright::testing
