// Speed of the kinematic engine: both passes over the real short-baseline recording (301 epochs,
// about 40 satellites, three bands) and over a simulated hour at 10 Hz (36,000 epochs), with the
// share of time spent in SPP, the Kalman update and ambiguity fixing, and the resident memory
// during the long run.
#include <optional>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/ppk/engine_sim.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

fs::path data_dir() {
  if (const char* e = std::getenv("CORVANE_SHARED_DATA")) return e;
  return fs::path(CORVANE_BENCH_SOURCE_DIR).parent_path() / "shared" / "data";
}

// Expects three plain numbers in this order: latitude and longitude in degrees, then height. A
// value that cannot be read stays 0.
core::Vec3 read_position(const fs::path& p) {
  std::ifstream in(p);
  double lat = 0, lon = 0, h = 0;
  in >> lat >> lon >> h;
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

// Walks the status file line by line: the first word is compared, and getline discards the rest so
// that the next read starts on a new line. The kernel gives kB, so 2048 becomes 2.0. Without such
// a file the result is 0.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    std::getline(in, key);
  }
  return 0.0;
}

void report(benchmark::State& state, const ppk::EngineProfile& p, std::size_t epochs) {
  const double total = p.spp + p.collect + p.update + p.fix;
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(epochs),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  // Time of both passes per rover epoch (printed with its unit, e.g. "1.2ms").
  state.counters["time/epoch"] = benchmark::Counter(
      static_cast<double>(epochs),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (total > 0) {
    state.counters["spp%"] = 100 * p.spp / total;
    state.counters["collect%"] = 100 * p.collect / total;
    state.counters["kalman%"] = 100 * p.update / total;
    state.counters["lambda%"] = 100 * p.fix / total;
  }
}

// The static short-baseline recording, read once per benchmark; absent without the shared data.
struct StaticSet {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> rover, base;
  core::Vec3 base_pos;
};
std::optional<StaticSet> static_set(benchmark::State& state) {
  const fs::path set = data_dir() / "static_short_baseline";
  if (!fs::exists(set / "rover.obs")) {
    state.SkipWithError("shared recordings not found (set CORVANE_SHARED_DATA)");
    return std::nullopt;
  }
  return StaticSet{rinex::read_nav(set / "base.nav"), rinex::read_all_epochs(set / "rover.obs"),
                   rinex::read_all_epochs(set / "base.obs"),
                   read_position(set / "base_position.txt")};
}

void BM_ForwardBackwardReal(benchmark::State& state) {
  const auto data = static_set(state);
  if (!data) return;
  const auto& [nav, rover, base, base_pos] = *data;
  ppk::EngineProfile prof;
  std::size_t fixed = 0;
  for (auto _ : state) {
    ppk::PPKEngine eng(nav, base_pos);
    auto [fwd, bwd] = eng._run_forward_backward_sequential(rover, base, 1.0);
    fixed = 0;
    for (const auto& s : ppk::_merge_passes(fwd, bwd, base_pos)) fixed += s.status == ppk::FIXED;
    prof += eng.profile();
    prof += eng.last_backward_profile();
  }
  report(state, prof, rover.size());
  state.counters["fixed"] = static_cast<double>(fixed);
}
BENCHMARK(BM_ForwardBackwardReal)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The product's path: the backward pass on a thread of its own beside the forward one. Real time
// is what halves; the processor time stays that of both passes.
void BM_ForwardBackwardRealBothAtOnce(benchmark::State& state) {
  const auto data = static_set(state);
  if (!data) return;
  const auto& [nav, rover, base, base_pos] = *data;
  std::size_t fixed = 0;
  for (auto _ : state) {
    ppk::PPKEngine eng(nav, base_pos);
    auto [fwd, bwd] = eng._run_forward_backward(rover, base, 1.0);
    fixed = 0;
    for (const auto& s : ppk::_merge_passes(fwd, bwd, base_pos)) fixed += s.status == ppk::FIXED;
  }
  state.counters["fixed"] = static_cast<double>(fixed);
}
BENCHMARK(BM_ForwardBackwardRealBothAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

void BM_ForwardBackwardSimulatedHour(benchmark::State& state) {
  const auto nav = ppk::sim::constellation();
  const ppk::sim::Receiver base_rx{ppk::sim::BASE, 200.0, 1};
  std::vector<rinex::EpochObs> base, rover;
  // The end is inclusive: 121 base epochs reach 3600 s, so the last rover epoch at 3599.9 s still
  // lies between two of them.
  for (int k = 0; k <= 3600 / 30; ++k)
    base.push_back(ppk::sim::observe(nav, base_rx, ppk::sim::T0.add_seconds(30.0 * k)));
  for (int k = 0; k < 36000; ++k) {
    const double t = 0.1 * k;
    // A survey pattern: 8 m/s legs east and west, 60 m above the base.
    const double leg = std::fmod(t, 120.0);
    // Odd legs run back west. At t = 130 s, leg is 10 and the leg number 1, so e = (120 - 10) * 8
    // = 880, or 480 m east once 400 is taken off.
    const double e = (static_cast<int>(t / 120.0) % 2 == 0 ? leg : 120.0 - leg) * 8.0;
    const ppk::sim::Receiver rx{ppk::sim::offset_enu(e - 400, 30.0 * (t / 120.0), 60.0), -300.0, 2};
    rover.push_back(ppk::sim::observe(nav, rx, ppk::sim::T0.add_seconds(t)));
  }
  ppk::EngineProfile prof;
  double rss_start = 0, rss_mid = 0, rss_end = 0;
  for (auto _ : state) {
    ppk::PPKEngine eng(nav, ppk::sim::BASE);
    // The callback samples memory at exact epoch totals, and f keeps the first two samples to the
    // first half of the progress and the last to the second. A total that is never hit leaves its
    // counter at 0.
    auto [fwd, bwd] = eng._run_forward_backward_sequential(
        rover, base, 30.0, std::nullopt,
        [&](double f, const ppk::StatusCounts& c, const ppk::SolutionEpoch*) {
          if (c.total() == 100 && f < 0.5) rss_start = rss_mb();
          if (c.total() == 18000 && f < 0.5) rss_mid = rss_mb();
          if (c.total() == 36000 && f >= 0.5) rss_end = rss_mb();
          return true;
        });
    benchmark::DoNotOptimize(fwd.data());
    benchmark::DoNotOptimize(bwd.data());
    prof += eng.profile();
    prof += eng.last_backward_profile();
  }
  report(state, prof, rover.size());
  state.counters["rss_MB_at_100"] = rss_start;
  state.counters["rss_MB_at_18000"] = rss_mid;
  state.counters["rss_MB_end"] = rss_end;
}
// A fixed count also spares the library's trial runs, each of which would simulate the whole hour
// again.
BENCHMARK(BM_ForwardBackwardSimulatedHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
