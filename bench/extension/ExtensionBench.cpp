#include <benchmark/benchmark.h>

#include <string>

#include "extension/NativeHost.h"
#include "extension/NativeMessageFraming.h"
#include "extension/NativeMessageHandler.h"

namespace cuewright {
namespace {

const std::string kTransport =
    R"({"type":"transport","protocolVersion":2,"clientId":"client-7f3a","requestId":"req-000123",)"
    R"("sessionId":"session-1","action":"locate","timecode":"01:00:00;00","timebase":)"
    R"({"numerator":30000,"denominator":1001,"nominal":30,"dropFrame":true},)"
    R"("sequence":123,"sentAtMs":1700000000000})";

const EnqueueOperation kNoOpQueue = [](const json::Json&) { return EnqueueStatus(); };

// The handler alone, on a message the host has already parsed.
void handleParsedMessage(benchmark::State& state) {
  const auto message = json::parse(kTransport);
  for (auto _ : state) {
    auto reply = handleNativeMessage(message, kNoOpQueue);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(handleParsedMessage);

// What the host does per frame body: parse within the bounds, handle, write
// the reply text.
void answerBody(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto reply = answerNativeMessage(body, kNoOpQueue, "com.example.Extension");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void answerMessageText(benchmark::State& state) {
  answerBody(state, kTransport);
}
BENCHMARK(answerMessageText);

// The largest message the host handles: 1 MiB, mostly one string.
void answerLargestMessage(benchmark::State& state) {
  std::string body = kTransport;
  body.pop_back();
  body += R"(,"blob":")";
  body += std::string(kMaxKeptMessage - body.size() - 2, 'b');
  body += "\"}";
  answerBody(state, body);
}
BENCHMARK(answerLargestMessage);

// 1 MiB of `[{},{},...]`: refused at the value past the bound, with the tree
// built that far.
void refuseTinyValues(benchmark::State& state) {
  std::string body = "[";
  while (body.size() + 3 < kMaxKeptMessage) body += "{},";
  body.back() = ']';
  answerBody(state, body);
}
BENCHMARK(refuseTinyValues);

void refuseUnsupportedType(benchmark::State& state) {
  const auto message = json::parse(R"({"type":"ping","requestId":"r"})");
  for (auto _ : state) {
    auto reply = handleNativeMessage(message, kNoOpQueue);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(refuseUnsupportedType);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
