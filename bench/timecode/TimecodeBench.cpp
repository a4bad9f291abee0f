/*
 * Times text parsing on four captured inputs, and validation alone on a value built beforehand, so
 * the two costs can be compared. Both loops pass their result to DoNotOptimize, since the compiler
 * could otherwise drop work whose result goes unused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "timecode/CWTimecode.h"

namespace cuewright {
namespace {

// The page sends one timecode per transport command; parsing validates it.
void parseAndValidate(benchmark::State& state, const std::string& text, const CWTimebase& rate) {
  for (auto _ : state) {
    auto parsed = CWTimecode::parse(text, rate);
    benchmark::DoNotOptimize(parsed);
  }
}

BENCHMARK_CAPTURE(parseAndValidate, ndf25, std::string("01:02:03:04"), CWTimebase::fps25);
BENCHMARK_CAPTURE(parseAndValidate, df2997, std::string("01:02:03;04"), CWTimebase::fps2997DF);
BENCHMARK_CAPTURE(parseAndValidate, paddedWithUnicodeSpace,
                  std::string("\u2003 10:59:59:23 \u3000"), CWTimebase::fps24);
BENCHMARK_CAPTURE(parseAndValidate, invalidFormat, std::string("1:2:3:4"), CWTimebase::fps24);

void validateOnly(benchmark::State& state) {
  // Built outside the loop, so the timing covers validate and not the construction.
  const CWTimecode tc{1, 2, 3, 4};
  for (auto _ : state) {
    auto error = tc.validate(CWTimebase::fps2997DF);
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(validateOnly);

}  // namespace
}  // namespace cuewright

BENCHMARK_MAIN();
