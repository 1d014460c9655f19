// Cost of the engine's numerical building blocks: satellite states, the transmit-time state, one
// single point position per epoch of the real base recording, and LAMBDA on 8, 14 and 21
// ambiguities. Real data from ../shared/data (or $CORVANE_SHARED_DATA).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "core/frames.h"
#include "ppk/ephemeris.h"
#include "ppk/lambda.h"
#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace {

using namespace corvane;

std::filesystem::path data_dir() {
  if (const char* env = std::getenv("CORVANE_SHARED_DATA"); env && *env) return env;
  return std::filesystem::path(CORVANE_BENCH_SOURCE_DIR) / ".." / "shared" / "data";
}

struct Recording {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> epochs;
  bool ok = false;
};

const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    const auto dir = data_dir() / "static_short_baseline";
    if (!std::filesystem::exists(dir / "base.obs")) return r;
    r.nav = rinex::read_nav(dir / "base.nav");
    rinex::ObsReader reader(dir / "base.obs");
    rinex::EpochObs ep;
    while (reader.next(ep)) r.epochs.push_back(ep);
    r.ok = !r.epochs.empty();
    return r;
  }();
  return rec;
}

// One satellite of each kind the states are computed for.
void BM_satellite_state(benchmark::State& state, const char* sat) {
  const Recording& rec = recording();
  if (!rec.ok) return state.SkipWithError("real data not found");
  const core::GPSTime t = rec.epochs.front().time;
  double s = 0.0;
  for (auto _ : state) {
    auto st = ppk::satellite_state(rec.nav, sat, t.add_seconds(s));
    benchmark::DoNotOptimize(st);
    s = s < 300.0 ? s + 1.0 : 0.0;
  }
}
BENCHMARK_CAPTURE(BM_satellite_state, gps, "G05");
BENCHMARK_CAPTURE(BM_satellite_state, beidou_geo, "C03");
BENCHMARK_CAPTURE(BM_satellite_state, glonass, "R11");

// Every satellite of every epoch, as the engine calls it; reported per call.
void BM_transmit_state(benchmark::State& state) {
  const Recording& rec = recording();
  if (!rec.ok) return state.SkipWithError("real data not found");
  std::int64_t calls = 0;
  std::size_t e = 0;
  for (auto _ : state) {
    const rinex::EpochObs& ep = rec.epochs[e];
    for (const auto& so : ep.sats) {
      auto st = ppk::transmit_state(rec.nav, so.sat, ep.time, 2.2e7);
      benchmark::DoNotOptimize(st);
      ++calls;
    }
    e = (e + 1) % rec.epochs.size();
  }
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_transmit_state);

void BM_solve_spp(benchmark::State& state) {
  const Recording& rec = recording();
  if (!rec.ok) return state.SkipWithError("real data not found");
  std::size_t e = 0;
  for (auto _ : state) {
    auto sol = ppk::solve_spp(rec.epochs[e], rec.nav);
    benchmark::DoNotOptimize(sol);
    e = (e + 1) % rec.epochs.size();
  }
}
BENCHMARK(BM_solve_spp)->Unit(benchmark::kMicrosecond);

// A double-difference-like float state: strongly correlated through the common reference
// satellite, with ambiguities a few tenths of a cycle off integers.
struct LambdaProblem {
  Eigen::VectorXd a;
  Eigen::MatrixXd Q;
};

std::vector<LambdaProblem> lambda_problems(int n) {
  std::mt19937 rng(42 + n);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<LambdaProblem> out;
  for (int k = 0; k < 64; ++k) {
    Eigen::MatrixXd B(n, n + 4);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n + 4; ++j) B(i, j) = g(rng);
    Eigen::MatrixXd Q = 0.004 * B * B.transpose() / (n + 4) +
                        Eigen::MatrixXd::Constant(n, n, 0.02) +
                        0.01 * Eigen::MatrixXd::Identity(n, n);
    Eigen::VectorXd a(n);
    for (int i = 0; i < n; ++i) a(i) = std::round(30.0 * g(rng)) + 0.15 * g(rng);
    out.push_back({a, Q});
  }
  return out;
}

void BM_lambda_resolve(benchmark::State& state) {
  const auto problems = lambda_problems(static_cast<int>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = ppk::lambda_resolve(problems[k].a, problems[k].Q);
    benchmark::DoNotOptimize(r);
    k = (k + 1) % problems.size();
  }
}
BENCHMARK(BM_lambda_resolve)->Arg(8)->Arg(14)->Arg(21)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
