// Decoding a command, and draining bursts of queued commands: with the
// bridge's reader, and with the literal algorithm beside it (the directory
// listed afresh, stale files purged, at every step; 10 000 files take it
// minutes). Queue files go where BenchContainer says.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchContainer.h"
#include "LiteralCommandQueue.h"
#include "protocol/BridgeRecords.h"
#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace cuewright {
namespace {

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

// Writes a burst of commands, then times draining it as the controller does:
// while there is work, take the next command. Reports the time per 1000
// files beside the total, so that growth shows at a glance.
template <typename Drain>
void drainBurst(benchmark::State& state, Drain&& drain) {
  const auto count = static_cast<int>(state.range(0));
  BenchContainer container("cuewright-bench");
  NoPoster poster;
  StoppedWallClock clock;
  const CommandQueueContext context{container, poster, clock};
  const auto message = json::parse(kTypicalCommand).value();
  double seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) enqueueCommand(message, context);
    clock.stopNow();
    const auto start = std::chrono::steady_clock::now();
    const int taken = drain(context);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    if (taken != count) state.SkipWithError("commands lost");
  }
  state.counters["msPer1000Files"] =
      seconds * 1000.0 / static_cast<double>(state.iterations()) * 1000.0 / count;
}

// The bridge's reader, through the queue's operations.
void BM_DrainBurst(benchmark::State& state) {
  drainBurst(state, [](const CommandQueueContext& context) {
    int taken = 0;
    while (hasPendingCommands(context)) taken += dequeueNextCommand(context).has_value();
    return taken;
  });
}

// The algorithm as written: the directory listed and every file's age read
// at every step.
void BM_DrainBurstLiteral(benchmark::State& state) {
  drainBurst(state, [](const CommandQueueContext& context) {
    const auto queue = *commandQueueDirectory(context);
    const auto now = context.clock.wallNow();
    int taken = 0;
    while (literal::hasPendingCommands(queue, now)) {
      taken += literal::dequeueNextCommand(queue, now).command.has_value();
    }
    return taken;
  });
}

BENCHMARK(BM_DrainBurst)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DrainBurstLiteral)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
