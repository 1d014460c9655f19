// Coverage map outlines of large surveys: a 10,000-photo block through the position path (cluster,
// thinning, concave outline) and through the footprint path (raster of circles, boundary trace,
// simplification), plus the outline of a cluster at the thinning bound.
#include <benchmark/benchmark.h>

#include <random>

#include "report/kml.h"

namespace {

using namespace corvane::report;

// A lawn-mower block: strips 25 m apart, photos 10 m apart, with GNSS-like jitter.
std::vector<P2> block(int n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> jitter(0.0, 0.3);
  const int per_strip = 100;
  std::vector<P2> p;
  for (int i = 0; i < n; ++i)
    p.push_back({(i % per_strip) * 10.0 + jitter(rng), (i / per_strip) * 25.0 + jitter(rng)});
  return p;
}

void BM_PositionPath(benchmark::State& state) {
  const auto pts = block(static_cast<int>(state.range(0)));
  double m2 = 0.0;
  for (auto _ : state) {
    const auto areas = _position_cluster_areas(pts);
    m2 = areas.empty() ? 0.0 : areas.front().m2;
    benchmark::DoNotOptimize(m2);
  }
  state.counters["ha"] = m2 / 10000.0;
}
BENCHMARK(BM_PositionPath)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FootprintPath(benchmark::State& state) {
  const LocalProjector plane(39.9, 32.85);
  KmlFootprints fp(1);
  for (const auto& p : block(static_cast<int>(state.range(0)))) {
    const auto [lon, lat] = plane.unproject(p.x, p.y);
    fp[0].push_back({lat, lon, 60.0});
  }
  double m2 = 0.0;
  for (auto _ : state) {
    const auto areas = _footprint_cluster_areas(fp, plane);
    m2 = areas.empty() ? 0.0 : areas.front().m2;
    benchmark::DoNotOptimize(m2);
  }
  state.counters["ha"] = m2 / 10000.0;
}
BENCHMARK(BM_FootprintPath)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
