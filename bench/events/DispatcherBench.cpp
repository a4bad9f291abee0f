// The dispatcher's own cost per event: stamping, writing the event's frame
// and handing it over, with a platform that completes at once.
#include <benchmark/benchmark.h>

#include <deque>

#include "InlineMainThread.h"
#include "OneExtensionCatalogue.h"
#include "events/EventDispatcher.h"

namespace cuewright {
namespace {

class CompleteAtOnce final : public MessageDispatch {
 public:
  void dispatchMessage(std::string_view, MessageFrame message,
                       DispatchCompletion completion) override {
    // Nothing else here reads the bytes, so without this the optimiser could discard part of the
    // work being timed.
    benchmark::DoNotOptimize(message.bytes().data());
    completion(std::nullopt);
  }
};

void BM_SendEvent(benchmark::State& state) {
  auto dispatcher =
      EventDispatcher::create(OneExtensionCatalogue{}, std::make_shared<CompleteAtOnce>(),
                                     std::make_shared<bench::InlineMainThread>());
  std::int64_t delivered = 0;
  // ok adds as 0 or 1, so the counter holds successes only and shows whether the timed sends were
  // really delivered.
  dispatcher->onDelivery = [&](bool ok, const std::optional<std::string>&) { delivered += ok; };
  BridgeEvent event("mtc");
  event.timecode = "01:02:03:04";
  event.direction = "forward";
  event.running = true;
  event.rateCode = 3;
  event.timestampMs = 1'700'000'000'000;
  event.source = "quarter-frame";
  event.timebase = BridgeTimebasePayload{30000, 1001, 30, true};
  for (auto _ : state) dispatcher->sendEvent(event);
  state.counters["delivered"] = static_cast<double>(delivered);
}
BENCHMARK(BM_SendEvent);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
