// The engine on a hard synthetic drone flight with exact truth: a moving rover 7 km from the base,
// differential ionosphere, time-correlated code multipath at both receivers, rising and setting
// satellites, slips and signal losses, other tracking attributes at the base. Whatever share it
// fixes, a fixed epoch must be right, and the standard deviations of fixed and of float epochs
// must cover their errors.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "core/frames.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "selftest/hard_flight.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::Vec3;

struct Case {
  const char* what;
  double multipath;
  double iono_diff;
  double base_interval;
  bool galileo = true;       // false: a GPS-only receiver
  double baseline = 7000.0;  // m, flight area from the base
};

TEST(EngineHardFlight, NoWrongFixAndSigmasCoverTheError) {
  const Case cases[] = {
      {"as generated, 1 s base", 0.7, 0.04, 1.0},
      {"as generated, 30 s base", 0.7, 0.04, 30.0},
      {"milder multipath, 1 s base", 0.25, 0.04, 1.0},
      {"milder multipath, no differential ionosphere, 30 s base", 0.25, 0.0, 30.0},
      {"no multipath or differential ionosphere, 1 s base", 0.0, 0.0, 1.0},
      {"no multipath or differential ionosphere, 30 s base", 0.0, 0.0, 30.0},
      // GPS alone: half the satellites, and once a pass held wrong integers for a few seconds.
      {"as generated, GPS only, 1 s base", 0.7, 0.04, 1.0, false},
      {"as generated, GPS only, 30 s base", 0.7, 0.04, 30.0, false},
      // Beyond 15 km the ionosphere is estimated, and the code multipath that separates it from
      // the ambiguities must show in the float's sigma.
      {"as generated, 15 km, 1 s base", 0.7, 0.04, 1.0, true, 15000.0},
  };
  EngineConfig config;
  apply_ratio_rule(config, false);  // what every mode runs with
  for (const auto& c : cases) {
    selftest::HardFlightOptions o;
    o.multipath_sigma = c.multipath;
    o.iono_diff_m = c.iono_diff;
    o.galileo = c.galileo;
    o.baseline_m = c.baseline;
    const auto f = selftest::make_hard_flight(o);
    const auto base = selftest::thin_base(f.base, c.base_interval);
    PPKEngine eng(f.nav, f.base_pos, config);
    auto [fwd, bwd] = eng._run_forward_backward_sequential(f.rover, base, c.base_interval);
    ASSERT_EQ(fwd.size(), f.rover.size());
    ASSERT_EQ(bwd.size(), f.rover.size());

    std::size_t fixed = 0, over_5cm = 0, within = 0, floating = 0, float_within = 0;
    std::vector<double> eh, ev;
    const auto merged = _merge_passes(fwd, bwd, f.base_pos);
    for (std::size_t k = 0; k < merged.size(); ++k) {
      const SolutionEpoch& s = merged[k];
      const auto g = core::ecef_to_geodetic(f.truth[k].second);
      const Vec3 e = core::ecef_to_enu(s.position - f.truth[k].second, g.lat, g.lon);
      if (s.status == FLOAT) {
        ++floating;
        float_within += std::hypot(e.x(), e.y()) <= 3 * std::hypot(s.std_enu.x(), s.std_enu.y()) &&
                        std::abs(e.z()) <= 3 * s.std_enu.z();
      }
      if (s.status != FIXED) continue;
      ++fixed;
      eh.push_back(std::hypot(e.x(), e.y()));
      ev.push_back(std::abs(e.z()));
      if (e.norm() > 0.05) ++over_5cm;
      if (std::abs(e.x()) <= 3 * s.std_enu.x() && std::abs(e.y()) <= 3 * s.std_enu.y() &&
          std::abs(e.z()) <= 3 * s.std_enu.z())
        ++within;
    }
    auto p95 = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
    };
    const double share = static_cast<double>(fixed) / static_cast<double>(fwd.size());
    std::cout << fmt::format("{}: fixed {:.1f}%, fixed > 5 cm {}, p95 H {:.3f} m V {:.3f} m\n",
                             c.what, 100.0 * share, over_5cm, p95(eh), p95(ev));
    EXPECT_EQ(over_5cm, 0u) << c.what;
    if (fixed > 0) {
      EXPECT_GE(static_cast<double>(within), 0.95 * static_cast<double>(fixed)) << c.what;
    }
    if (floating > 0) {
      EXPECT_GE(static_cast<double>(float_within), 0.95 * static_cast<double>(floating)) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::ppk
