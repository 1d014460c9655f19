// Cost of the GNSS diagnostics beside the solve they belong to: both passes of the kinematic
// engine over the real short-baseline recording (301 epochs at 1 Hz, about 40 satellites), and
// the diagnostics of the same epochs and solutions; plus the charts drawn from them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ppk/engine.h"
#include "ppk/passes.h"
#include "report/charts.h"
#include "report/diagnostics.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The environment variable wins. Otherwise the data is looked for beside the folder that holds the
// benchmark sources: for a source directory /w/bench the result is /w/shared/data.
fs::path data_dir() {
  if (const char* e = std::getenv("CORVANE_SHARED_DATA")) return e;
  return fs::path(CORVANE_BENCH_SOURCE_DIR).parent_path() / "shared" / "data";
}

struct Inputs {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> rover, base;
  core::Vec3 base_pos;
  std::vector<ppk::SolutionEpoch> solutions;
};

// Loads and solves the recording once, on the first call, and hands the same read-only data to the
// three benchmarks. They call it before their timing loops, so file reading and this first solve
// stay out of the figures.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs x;
    const fs::path set = data_dir() / "static_short_baseline";
    x.nav = rinex::read_nav(set / "base.nav");
    x.rover = rinex::read_all_epochs(set / "rover.obs");
    x.base = rinex::read_all_epochs(set / "base.obs");
    std::ifstream pos(set / "base_position.txt");
    double lat = 0, lon = 0, h = 0;
    pos >> lat >> lon >> h;
    // The file gives latitude and longitude in degrees, while the conversion takes radians.
    x.base_pos = core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
    ppk::PPKEngine eng(x.nav, x.base_pos);
    auto [f, b] = eng._run_forward_backward_sequential(x.rover, x.base, 1.0);
    x.solutions = ppk::_merge_passes(f, b, x.base_pos);
    return x;
  }();
  return in;
}

void BM_SolveStaticShortBaseline(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // A new engine per iteration, so no pass begins with state left by the one before. Its
    // construction is part of the measured time; merging the two passes is not.
    ppk::PPKEngine eng(in.nav, in.base_pos);
    auto r = eng._run_forward_backward_sequential(in.rover, in.base, 1.0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SolveStaticShortBaseline)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_DiagnosticsStaticShortBaseline(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // The conversion to samples is timed here together with the diagnostics, unlike in the chart
    // benchmark, which prepares both before its loop.
    const auto samples = report::solution_samples(
        in.solutions, [](const ppk::SolutionEpoch& s) { return ppk::status_name(s.status); });
    auto d = report::collect_diagnostics(in.rover, samples, in.nav, in.base_pos, "GREC");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DiagnosticsStaticShortBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ChartsStaticShortBaseline(benchmark::State& state) {
  const Inputs& in = inputs();
  const auto samples = report::solution_samples(
      in.solutions, [](const ppk::SolutionEpoch& s) { return ppk::status_name(s.status); });
  const auto d = report::collect_diagnostics(in.rover, samples, in.nav, in.base_pos, "GREC");
  // Declared outside the loop to outlive it, and assigned rather than added to, so the counter
  // reports the size of one set of five charts whatever the iteration count.
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes =
        report::_area_stack(d, "GREC").size() + report::_sat_pie(d).size() +
        report::_snr_heatmap(d).size() + report::_skyplot(d).size() +
        report::_line_chart(d.t_rel, std::vector<report::LineSeries>{{d.pdop, "#7c3aed", "PDOP"},
                                                                     {d.hdop, "#2563eb", "HDOP"}})
            .size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChartsStaticShortBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
