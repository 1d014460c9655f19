// The engine on a real moving rover (a car 5.4 km from a reference station of another make),
// judged against another engine's fixed track of the same recording: fix share, distance of our
// fixed epochs from its fixed ones, and every integer we fix against the one its position implies.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/frames.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "ppk/reference_track.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "selftest/hard_flight.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

namespace fs = std::filesystem;
using core::Vec3;

struct Moving {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> rover, base;
  ReferenceTrack reference;
  // Surveyed base position; the header's is 4.4 m off.
  Vec3 base_pos{-3959400.631, 3385704.533, 3667523.111};
};

const Moving& moving(const fs::path& dir) {
  static const Moving m = [&] {
    Moving x;
    const fs::path set = dir / "moving_5km";
    x.nav = rinex::read_nav(set / "nav.rnx");
    x.rover = rinex::read_all_epochs(set / "rover.obs");
    x.base = rinex::read_all_epochs(set / "base.obs");
    x.reference = read_reference_track(set / "reference.pos");
    return x;
  }();
  return m;
}

struct Outcome {
  std::size_t epochs = 0, fixed = 0, judged = 0, over_10cm = 0, wrong_integer_epochs = 0;
  std::size_t bridged = 0;  // epochs up to the last base epoch
  std::size_t float_judged = 0, float_within_3sigma = 0;
  std::vector<double> err_h, err_v;
  double max_fixed_err = 0.0, max_fixed_sd = 0.0;  // m, 3-D
  double first_forward_fix = -1.0;                 // s after the first epoch, -1 for never
};

Outcome run(const Moving& m, const std::vector<rinex::EpochObs>& base, double interval,
            const EngineConfig& config = {}, const std::vector<rinex::EpochObs>* rover = nullptr) {
  Outcome o;
  const std::vector<rinex::EpochObs>& rov = rover ? *rover : m.rover;
  PPKEngine eng(m.nav, m.base_pos, config);
  eng.fix_audit = [&](const core::GPSTime& t, std::span<const FixedPairAudit> pairs) {
    const auto it = m.reference.find(reference_key(t));
    if (it == m.reference.end() || !it->second.fixed) return;
    for (const auto& p : pairs)
      if (implied_integer(p, it->second.position) != p.integer) {
        ++o.wrong_integer_epochs;
        return;
      }
  };
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rov, base, interval);
  for (const auto& s : fwd)
    if (s.status == FIXED) {
      o.first_forward_fix = s.time - rov.front().time;
      break;
    }
  for (const SolutionEpoch& s : _merge_passes(fwd, bwd, m.base_pos)) {
    ++o.epochs;
    o.fixed += s.status == FIXED;
    o.bridged += s.time - base.back().time <= 0.05;
    if (s.status == FIXED) o.max_fixed_sd = std::max(o.max_fixed_sd, s.std_enu.norm());
    const auto it = m.reference.find(reference_key(s.time));
    if (it == m.reference.end() || !it->second.fixed) continue;
    const auto g = core::ecef_to_geodetic(it->second.position);
    const Vec3 e = core::ecef_to_enu(s.position - it->second.position, g.lat, g.lon);
    const double h = std::hypot(e.x(), e.y()), v = std::abs(e.z());
    if (s.status == FLOAT) {
      ++o.float_judged;
      if (h <= 3.0 * std::hypot(s.std_enu.x(), s.std_enu.y()) && v <= 3.0 * s.std_enu.z())
        ++o.float_within_3sigma;
    }
    if (s.status != FIXED) continue;
    ++o.judged;
    o.over_10cm += e.norm() > 0.10;
    o.max_fixed_err = std::max(o.max_fixed_err, e.norm());
    o.err_h.push_back(h);
    o.err_v.push_back(v);
  }
  return o;
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

TEST(EngineMovingRealData, FixesNearlyEveryEpochWithTheRightIntegers) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Moving& m = moving(dir);
  ASSERT_EQ(m.rover.size(), 180u);
  struct Case {
    const char* what;
    double interval;
    double min_share;
  };
  // Past the last base epoch nothing can be bridged (29 epochs after the last 30 s one), so the
  // share counts the epochs up to it.
  for (const Case c : {Case{"1 s base", 1.0, 0.95}, Case{"base thinned to 30 s", 30.0, 0.90}}) {
    const auto base = c.interval > 1.0 ? selftest::thin_base(m.base, c.interval) : m.base;
    const Outcome o = run(m, base, c.interval);
    RecordProperty(c.interval > 1.0 ? "fixed_30s" : "fixed_1s", static_cast<int>(o.fixed));
    EXPECT_EQ(o.epochs, 180u) << c.what;
    EXPECT_GE(static_cast<double>(o.fixed), c.min_share * static_cast<double>(o.bridged)) << c.what;
    EXPECT_EQ(o.wrong_integer_epochs, 0u) << c.what;
    EXPECT_EQ(o.over_10cm, 0u) << c.what;
    EXPECT_LE(p95(o.err_h), 0.03) << c.what;
    EXPECT_LE(p95(o.err_v), 0.06) << c.what;
    // Float epochs know their own error.
    if (o.float_judged >= 5) {
      EXPECT_GE(static_cast<double>(o.float_within_3sigma),
                0.95 * static_cast<double>(o.float_judged))
          << c.what;
    }
  }
}

// GPS alone, as many receivers log it, solved with the product's ratio rule; then its base thinned
// to 30 s, and a pass under trees that hides every second satellite for 30 s. No fixed epoch is
// more than 10 cm off in any of them, and the forward pass fixes within 20 s of its start (the
// wide lanes first while the whole set is not yet determined; 51 s with the whole set alone).
TEST(EngineMovingRealData, GpsOnlyThinnedAndShadedVariants) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Moving& m = moving(dir);
  EngineConfig config;
  apply_ratio_rule(config, false);
  config.systems = "G";
  const auto base30 = selftest::thin_base(m.base, 30.0);
  const core::GPSTime t0 = m.rover.front().time.add_seconds(60.0);
  const auto shaded = selftest::shade_satellites(m.rover, t0, t0.add_seconds(30.0), "G");
  struct Case {
    const char* what;
    const std::vector<rinex::EpochObs>& base;
    double interval;
    const std::vector<rinex::EpochObs>& rover;
    double min_share;      // of the epochs up to the last base epoch
    double max_first_fix;  // s, forward pass
    std::size_t max_over_10cm;
  };
  const Case cases[] = {
      {"GPS only", m.base, 1.0, m.rover, 0.98, 20.0, 0},
      {"GPS only, base at 30 s", base30, 30.0, m.rover, 0.88, 20.0, 0},
      // The outage's epochs see four satellites: float by the geometry gate, not fixed wrong, and
      // a fix held for less than 10 s beside it waits for confirmation.
      {"GPS only, half the satellites gone for 30 s", m.base, 1.0, shaded, 0.80, 20.0, 0},
  };
  for (const Case& c : cases) {
    const Outcome o = run(m, c.base, c.interval, config, &c.rover);
    const double share = static_cast<double>(o.fixed) / static_cast<double>(o.bridged);
    std::cout << c.what << ": fixed " << o.fixed << " of " << o.bridged
              << " bracketed epochs, first"
              << " forward fix " << o.first_forward_fix << " s, " << o.over_10cm
              << " fixed epochs over 10 cm (worst " << o.max_fixed_err << " m), largest fixed sd "
              << o.max_fixed_sd << " m, floats within 3 sigma " << o.float_within_3sigma << " of "
              << o.float_judged << "\n";
    EXPECT_EQ(o.epochs, 180u) << c.what;
    EXPECT_GE(share, c.min_share) << c.what;
    EXPECT_GE(o.first_forward_fix, 0.0) << c.what;
    EXPECT_LE(o.first_forward_fix, c.max_first_fix) << c.what;
    EXPECT_LE(o.over_10cm, c.max_over_10cm) << c.what;
    EXPECT_LE(o.max_fixed_sd, 1.0) << c.what;  // a fixed epoch knows it is one
    EXPECT_EQ(o.wrong_integer_epochs, 0u) << c.what;
    if (o.float_judged >= 5) {
      EXPECT_GE(static_cast<double>(o.float_within_3sigma),
                0.90 * static_cast<double>(o.float_judged))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::ppk
