// Cost of an epoch by the status it ends with, on synthetic 10 Hz flights built in the benchmark:
// one the engine can fix (no multipath or differential ionosphere, 3 km), and three where most
// epochs cannot be fixed or solved: strong differential ionosphere and multipath over 14 km, rover
// phases losing lock at every epoch, and a rover reaching only three satellites (no code solution).
// An epoch that cannot be solved must not cost more than one that can. Reports the mean CPU time
// per epoch of each status (ms/fixed, ms/float, ...), their shares, and the share of ambiguity
// fixing in the engine's time.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include <time.h>

#include "ppk/engine.h"
#include "ppk/passes.h"
#include "selftest/hard_flight.h"

namespace {

using namespace corvane;

struct Scenario {
  const char* name;
  double iono_diff_m;
  double multipath;
  double baseline_m;
  int keep_sats;           // rover satellites kept per epoch in most of the flight (0: all)
  bool lose_lock = false;  // rover phases flagged loss-of-lock at every epoch of most of the flight
};

constexpr std::array<Scenario, 4> kScenarios = {{
    {"solvable", 0.0, 0.0, 3000.0, 0},
    {"unfixable", 0.6, 2.5, 14000.0, 0},
    {"losing_lock", 0.04, 0.7, 7000.0, 0, true},
    {"few_satellites", 0.04, 0.7, 7000.0, 3},
}};

// The flight of one scenario: 10 Hz rover, 1 s base, one minute.
struct Data {
  selftest::HardFlight flight;
  std::vector<rinex::EpochObs> base;
};

Data make_data(const Scenario& s) {
  selftest::HardFlightOptions o;
  o.duration = 60.0;
  o.rover_interval = 0.1;
  o.iono_diff_m = s.iono_diff_m;
  o.multipath_sigma = s.multipath;
  o.baseline_m = s.baseline_m;
  Data d{selftest::make_hard_flight(o), {}};
  d.base = selftest::thin_base(d.flight.base, 1.0);
  // Most of the flight: the middle 80 %.
  const std::size_t n = d.flight.rover.size();
  if (s.lose_lock) {
    for (std::size_t k = n / 10; k < n - n / 10; ++k)
      for (auto& co : d.flight.rover[k].values)
        if (co.code.type() == 'L') co.obs.lli |= 1;
  }
  if (s.keep_sats > 0) {
    // A rover under cover: only a few satellites reach it.
    for (std::size_t k = n / 10; k < n - n / 10; ++k) {
      auto& ep = d.flight.rover[k];
      if (ep.sats.size() > static_cast<std::size_t>(s.keep_sats)) {
        rinex::EpochObs cut;
        cut.time = ep.time;
        for (std::size_t i = 0; i < static_cast<std::size_t>(s.keep_sats); ++i) {
          const auto& so = ep.sats[i];
          cut.begin_sat(so.sat);
          for (const auto& co : ep.obs(so)) cut.add(co.code, co.obs);
        }
        ep = std::move(cut);
      }
    }
  }
  return d;
}

// CPU time of this thread: the machine is shared, so wall time would count other programs' work.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void BM_EpochCostByStatus(benchmark::State& state) {
  const Scenario& sc = kScenarios[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(sc.name);
  const Data d = make_data(sc);
  ppk::EngineConfig config;
  ppk::apply_ratio_rule(config, false);
  std::array<double, 4> seconds{};
  std::array<std::size_t, 4> count{};
  ppk::EngineProfile prof;
  for (auto _ : state) {
    ppk::PPKEngine eng(d.flight.nav, d.flight.base_pos, config);
    // The base epoch at or before each rover epoch (the base logs every second).
    std::size_t b = 0;
    for (const auto& rv : d.flight.rover) {
      while (b + 1 < d.base.size() && d.base[b + 1].time <= rv.time) ++b;
      const double t0 = cpu_seconds();
      const ppk::SolutionEpoch s = eng.process_pair(rv, &d.base[b]);
      const double dt = cpu_seconds() - t0;
      const auto i = static_cast<std::size_t>(s.status);
      seconds[i] += dt;
      ++count[i];
    }
    prof += eng.profile();
  }
  const std::array<const char*, 4> names = {"fixed", "float", "single", "none"};
  std::size_t total = 0;
  for (auto c : count) total += c;
  for (std::size_t i = 0; i < 4; ++i) {
    state.counters[std::string("ms/") + names[i]] =
        count[i] ? 1000.0 * seconds[i] / static_cast<double>(count[i]) : 0.0;
    state.counters[std::string(names[i]) + "%"] =
        total ? 100.0 * static_cast<double>(count[i]) / static_cast<double>(total) : 0.0;
  }
  const double all = prof.spp + prof.collect + prof.update + prof.fix;
  if (all > 0) state.counters["lambda%"] = 100.0 * prof.fix / all;
}
BENCHMARK(BM_EpochCostByStatus)
    ->DenseRange(0, static_cast<int>(kScenarios.size()) - 1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
