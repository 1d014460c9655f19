// Cost of the base position check a batch job runs once per base before solving: the mean of the
// base file's own single-point solutions (one epoch every 10 s, at most 60), on the real
// five-constellation base of the short static baseline.
//
// Run: ./base_position_bench  (finds ../shared/data beside the source tree or
// $CORVANE_SHARED_DATA; skips with a message when absent).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "pipeline/base_position.h"
#include "rinex/nav.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

fs::path shared_data() {
  if (const char* env = std::getenv("CORVANE_SHARED_DATA")) return env;
  return fs::path(CORVANE_BENCH_SOURCE_DIR) / ".." / "shared" / "data";
}

void BM_OwnPositionAverage(benchmark::State& state) {
  const fs::path dir = shared_data() / "static_short_baseline";
  if (!fs::exists(dir / "base.obs")) {
    state.SkipWithError("shared GNSS recordings not found");
    return;
  }
  const auto nav = rinex::read_nav_files({dir / "base.nav"});
  int epochs = 0;
  for (auto _ : state) {
    const auto own = pipeline::own_position_average(dir / "base.obs", nav, "GREC");
    epochs = own ? own->epochs : 0;
    benchmark::DoNotOptimize(own);
  }
  state.counters["epochs"] = epochs;
}
BENCHMARK(BM_OwnPositionAverage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
