// Pairing photos with triggers for long flights: the facts of every photo already read, triggers
// about 2 s apart and irregular, the camera clock hours off, one photo missing in the first
// half and a shot without a trigger in the second, so the pairing has to find the offset by
// consensus. The cost should grow about as n log n.
#include <benchmark/benchmark.h>

#include <random>

#include <fmt/format.h>

#include "photos/tagger.h"

namespace {

using corvane::photos::PhotoFacts;

struct Flight {
  std::vector<corvane::ppk::EventSolution> events;
  std::vector<PhotoFacts> photos;
};

Flight make_flight(std::size_t n) {
  Flight f;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> wobble(-0.25, 0.25), jitter(-0.004, 0.004);
  double tow = 3 * 86400.0;
  for (std::size_t k = 1; k <= n; ++k) {
    corvane::ppk::EventSolution e;
    e.seq = static_cast<int>(k);
    e.week = 2312;
    e.time_tow = tow;
    e.lat = 39.9 + static_cast<double>(k) * 1.8e-4;
    e.lon = 32.8;
    e.status = corvane::ppk::FIXED;
    f.events.push_back(e);
    tow += 2.0 + wobble(rng);
    if (k == n / 3) continue;  // a photo lost
    PhotoFacts p;
    p.path = fmt::format("DJI_{:05d}.JPG", k);
    // GPS seconds of week 2312 as UTC seconds of 1970, plus three hours of camera clock.
    p.time = 315964800.0 + 2312 * 604800.0 + e.time_tow - 18.0 + 10800.0 + jitter(rng);
    p.number = static_cast<long>(k);
    p.position = std::make_pair(e.lat, e.lon);
    f.photos.push_back(p);
    if (k == 2 * n / 3) {
      PhotoFacts shot = p;  // an extra shot a second later
      shot.path = fmt::format("DJI_{:05d}_M.JPG", k);
      *shot.time += 1.0;
      shot.number.reset();
      f.photos.push_back(shot);
    }
  }
  return f;
}

void BM_PairPhotos(benchmark::State& state) {
  const Flight f = make_flight(static_cast<std::size_t>(state.range(0)));
  std::size_t matched = 0;
  for (auto _ : state) {
    auto r = corvane::photos::_match_facts(f.photos, f.events);
    matched = r.matched.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["photos"] = static_cast<double>(f.photos.size());
  state.counters["matched"] = static_cast<double>(matched);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PairPhotos)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
