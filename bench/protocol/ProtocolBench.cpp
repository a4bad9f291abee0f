// Decoding a command, and draining bursts of queued commands with the queue's
// own algorithm (the directory listed afresh, stale files purged, at every
// step). Queue files go to $CUEWRIGHT_BENCH_DIR, default the temp directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "protocol/BridgeRecords.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTypicalCommand =
    R"({"type":"transport","action":"locate-play","timecode":"01:00:10:12",)"
    R"("timebase":{"numerator":30000,"denominator":1001,"nominal":30,"dropFrame":true},)"
    R"("sessionId":"session-7f3a","deviceId":127,"protocolVersion":2,)"
    R"("requestId":"9F1C2D4E-5B6A-4C3D-8E9F-0A1B2C3D4E5F","clientId":"page-42",)"
    R"("sequence":1187,"sentAtMs":1766100000123})";

void BM_DecodeTypicalCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto command = decodeBridgeCommandText(kTypicalCommand);
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_DecodeTypicalCommand);

class Directory final : public SharedContainer {
 public:
  Directory() {
    const char* base = std::getenv("CUEWRIGHT_BENCH_DIR");
    std::string pattern =
        (base ? fs::path(base) : fs::temp_directory_path()) / "cuewright-bench-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~Directory() override { fs::remove_all(path_); }
  std::optional<fs::path> location() const override { return path_; }

 private:
  fs::path path_;
};

class NoPoster final : public WakeUpPoster {
 public:
  void post() override {}
};

// The real uptime clock, but a wall clock stopped when the burst was written:
// the drain's own cost, without long drains aging their files out.
class StoppedWallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return wall_; }
  std::uint64_t uptimeNs() const override { return SystemClock::instance().uptimeNs(); }
  void stopNow() { wall_ = std::chrono::system_clock::now(); }

 private:
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

void BM_DrainBurst(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Directory container;
  NoPoster poster;
  StoppedWallClock clock;
  const CommandQueueContext context{container, poster, clock};
  const auto message = json::parse(kTypicalCommand).value();
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) enqueueCommand(message, context);
    clock.stopNow();
    const auto start = std::chrono::steady_clock::now();
    int taken = 0;
    while (hasPendingCommands(context)) {
      if (dequeueNextCommand(context)) ++taken;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (taken != count) state.SkipWithError("commands lost");
  }
  waitForWakeUpReposts();
  state.counters["perCommandUs"] = benchmark::Counter(
      static_cast<double>(count) * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_DrainBurst)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DrainBurst)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
