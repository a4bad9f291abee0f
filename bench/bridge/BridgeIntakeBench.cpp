// The controller's own cost per command, with the queue in memory and a
// dispatch that completes at once: intake checks, the result event (encoded
// by the dispatcher), the cache and the trace.
#include <benchmark/benchmark.h>

#include <deque>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "OneExtensionCatalogue.h"
#include "bridge/BridgeModel.h"
#include "config/BuildConfig.h"
#include "midi/loopback/LoopbackMidiBackend.h"

namespace cuewright {
namespace {

using testing::FakeClock;
using testing::ManualScheduler;

class MemoryQueue final : public CommandSource {
 public:
  void purgeStaleCommands(double) override {}
  bool hasPendingCommands() override { return !commands.empty(); }
  std::optional<BridgeCommand> dequeueNextCommand() override {
    if (commands.empty()) return std::nullopt;
    BridgeCommand command = std::move(commands.front());
    commands.pop_front();
    return command;
  }
  std::deque<BridgeCommand> commands;
};

// Completes inside the call, so no delivery is still pending when the drain returns.
class Delivered final : public MessageDispatch {
 public:
  void dispatchMessage(std::string_view, MessageFrame, DispatchCompletion completion) override {
    completion(std::nullopt);
  }
};

class NoWakeUp final : public WakeUpObserver {
 public:
  // Observation fails on purpose: nothing wakes the model here, and the benchmark calls
  // drainCommandQueue itself.
  Result<std::unique_ptr<WakeUpObservation>> observe(std::function<void()>) override {
    return Error{.message = "no wake-up in the benchmark"};
  }
};

// One object fills three of the model's service slots.
struct Nothing final : RunningApplications, AccessibilityTrust, UrlOpener {
  std::vector<RunningApplication> list() const override { return {}; }
  bool isProcessTrusted() const override { return true; }
  void open(std::string_view) override {}
};

class LoopbackPorts final : public MidiPortsFactory {
 public:
  LoopbackPorts(MainThreadScheduler& main, const Clock& clock) : main_(main), clock_(clock) {}
  MidiPorts::Created create() override {
    return MidiPorts::create(std::make_shared<LoopbackMidiBackend>(), main_, clock_);
  }
  bool lost(const MidiPorts&) const override { return false; }

 private:
  MainThreadScheduler& main_;
  const Clock& clock_;
};

// Fills the fields of both kinds at once: mode and timebase serve the configure, action and
// timecode the transport. The request ID comes from the sequence, so sequence 7 gives "r-7" and no
// two commands of a run share one.
BridgeCommand command(std::string type, std::int64_t sequence, std::int64_t now) {
  BridgeCommand c;
  c.type = std::move(type);
  c.protocolVersion = 2;
  c.clientId = "tab";
  c.sessionId = "s";
  c.requestId = "r-" + std::to_string(sequence);
  c.sequence = sequence;
  c.sentAtMs = now;
  c.action = "locate";
  c.timecode = "01:00:00:00";
  c.mode = "cuewright-master";
  c.timebase = BridgeTimebasePayload{25, 1, 25, false};
  return c;
}

void BM_TransportCommand(benchmark::State& state) {
  FakeClock clock;
  auto scheduler = std::make_shared<ManualScheduler>(clock);
  MemoryQueue queue;
  NoWakeUp wakeUp;
  OneExtensionCatalogue catalogue;
  Nothing nothing;
  LoopbackPorts ports(*scheduler, clock);
  auto model = BridgeModel::create(BridgeServices{.mainThread = scheduler,
                                                  .clock = clock,
                                                  .queue = queue,
                                                  .wakeUp = wakeUp,
                                                  .catalogue = catalogue,
                                                  .dispatch = std::make_shared<Delivered>(),
                                                  .applications = nothing,
                                                  .accessibility = nothing,
                                                  .urlOpener = nothing,
                                                  .midiPorts = ports,
                                                  .homeUrl = "https://cuewright.com/"});
  // Makes the client "tab" the master outside the timed loop, with sequence 0, so that the first
  // transport command can carry 1.
  queue.commands.push_back(command("configure", 0, clock.wallMs()));
  model->drainCommandQueue();
  std::int64_t sequence = 0;
  for (auto _ : state) {
    queue.commands.push_back(command("transport", ++sequence, clock.wallMs()));
    model->drainCommandQueue();
    // Runs work posted during the drain within the same iteration; otherwise it would pile up from
    // one command to the next.
    scheduler->runPending();
  }
  // After 1000 iterations the model must stand at sequence 1000. A refused command would be
  // cheaper to handle and make the figure meaningless.
  if (model->lastSequence() != sequence) state.SkipWithError("not accepted");
}
BENCHMARK(BM_TransportCommand);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
