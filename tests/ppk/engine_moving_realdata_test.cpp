// The engine on a real moving rover (a car 5.4 km from a reference station of another make),
// judged against another engine's fixed track of the same recording: fix share, distance of our
// fixed epochs from its fixed ones, and every integer we fix against the one its position implies.
#include <algorithm>
#include <cmath>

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
};

Outcome run(const Moving& m, const std::vector<rinex::EpochObs>& base, double interval) {
  Outcome o;
  PPKEngine eng(m.nav, m.base_pos);
  eng.fix_audit = [&](const core::GPSTime& t, std::span<const FixedPairAudit> pairs) {
    const auto it = m.reference.find(reference_key(t));
    if (it == m.reference.end() || !it->second.fixed) return;
    for (const auto& p : pairs)
      if (implied_integer(p, it->second.position) != p.integer) {
        ++o.wrong_integer_epochs;
        return;
      }
  };
  auto [fwd, bwd] = eng._run_forward_backward_sequential(m.rover, base, interval);
  for (std::size_t k = 0; k < std::min(fwd.size(), bwd.size()); ++k) {
    const SolutionEpoch s = _pick_better(fwd[k], bwd[k]);
    ++o.epochs;
    o.fixed += s.status == FIXED;
    o.bridged += s.time - base.back().time <= 0.05;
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
    if (o.float_judged >= 5)
      EXPECT_GE(static_cast<double>(o.float_within_3sigma),
                0.95 * static_cast<double>(o.float_judged))
          << c.what;
  }
}

}  // namespace
}  // namespace corvane::ppk
