// Speed of the hard synthetic flight: twenty minutes of 1 Hz rover and 1 Hz base observations
// (GPS and Galileo, three bands) generated in memory, and the base thinned to 30 s.
#include <benchmark/benchmark.h>

#include "selftest/hard_flight.h"

namespace {

using namespace corvane;

void BM_HardFlightTwentyMinutes(benchmark::State& state) {
  std::size_t epochs = 0;
  for (auto _ : state) {
    const auto f = selftest::make_hard_flight();
    epochs += f.rover.size() + f.base.size();
    benchmark::DoNotOptimize(f.rover.back().values.data());
  }
  state.counters["epochs/s"] =
      benchmark::Counter(static_cast<double>(epochs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HardFlightTwentyMinutes)->Unit(benchmark::kMillisecond);

void BM_ThinBaseTo30s(benchmark::State& state) {
  const auto f = selftest::make_hard_flight();
  for (auto _ : state) {
    const auto thin = selftest::thin_base(f.base, 30.0);
    benchmark::DoNotOptimize(thin.data());
  }
}
BENCHMARK(BM_ThinBaseTo30s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
