// Throughput of the core conversions used per epoch, per trigger and per line of input.
#include <benchmark/benchmark.h>

#include <string>

#include "core/format.h"
#include "core/frames.h"
#include "core/text.h"
#include "core/tm3.h"

namespace core = corvane::core;

static void BM_GeodeticToEcefAndBack(benchmark::State& state) {
  double lat = 39.9 * core::DEG2RAD;
  for (auto _ : state) {
    const core::Vec3 p = core::geodetic_to_ecef(lat, 0.57, 938.0);
    const core::Geodetic g = core::ecef_to_geodetic(p);
    benchmark::DoNotOptimize(g);
    // The input changes on each pass so the compiler cannot reuse one result. The step is about 6
    // mm on the ground, and ten million passes move the point by only 0.01 rad.
    lat += 1e-9;
  }
}
BENCHMARK(BM_GeodeticToEcefAndBack);

static void BM_Tm3RoundTrip(benchmark::State& state) {
  double lat = 39.9 * core::DEG2RAD;
  for (auto _ : state) {
    // Latitude and longitude go in as radians, the central meridian as plain 33.0; the point lies
    // 0.15 degrees west of it.
    const auto [e, n] = core::geodetic_to_tm3(lat, 32.85 * core::DEG2RAD, 33.0);
    benchmark::DoNotOptimize(core::tm3_to_geodetic(e, n, 33.0));
    lat += 1e-9;
  }
}
BENCHMARK(BM_Tm3RoundTrip);

static void BM_DegToDms(benchmark::State& state) {
  double v = 38.4211986;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::deg_to_dms(v, "lat"));
    v += 1e-7;
  }
}
BENCHMARK(BM_DegToDms);

static void BM_Utf8ReplaceInvalid(benchmark::State& state) {
  std::string text;
  // Each 33-byte line holds two stray bytes that are not valid UTF-8 and one valid two-byte
  // character, so both replacing and copying are measured.
  for (int i = 0; i < 2000; ++i) text += "G05 C1C  22345678.123 7  U\xE7u\xFE \xC3\xA7\n";
  for (auto _ : state) benchmark::DoNotOptimize(core::utf8_replace_invalid(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ReplaceInvalid);

static void BM_ParseDouble(benchmark::State& state) {
  // A leading blank and a Fortran D exponent, as in RINEX navigation files; the value is
  // -1234.567890123.
  for (auto _ : state) benchmark::DoNotOptimize(core::parse_double(" -1.234567890123D+03"));
}
BENCHMARK(BM_ParseDouble);

BENCHMARK_MAIN();
