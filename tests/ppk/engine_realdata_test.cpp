#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/constants.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "selftest/hard_flight.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::Vec3;
namespace fs = std::filesystem;

// The file holds latitude and longitude in degrees, then height in metres. The result is
// Earth-fixed, as the engine takes it.
Vec3 read_position(const fs::path& p) {
  std::ifstream in(p);
  double lat = 0, lon = 0, h = 0;
  in >> lat >> lon >> h;
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

struct Data {
  rinex::NavData nav;
  std::vector<rinex::EpochObs> rover, base;
  Vec3 base_pos, rover_truth;
};

// The files are parsed on the first call and kept for the whole run, so dir counts only on that
// call.
const Data& data(const fs::path& dir) {
  static Data d = [&] {
    Data x;
    const fs::path set = dir / "static_short_baseline";
    x.nav = rinex::read_nav(set / "base.nav");
    x.rover = rinex::read_all_epochs(set / "rover.obs");
    x.base = rinex::read_all_epochs(set / "base.obs");
    x.base_pos = read_position(set / "base_position.txt");
    x.rover_truth = read_position(set / "rover_position.txt");
    return x;
  }();
  return d;
}

struct Quality {
  // fixed_within counts the fixed epochs that meet both limits in judge. worst_fixed is the
  // largest 3D error among fixed epochs and stays 0 when nothing is fixed.
  std::size_t epochs = 0, fixed = 0, fixed_within = 0;
  double worst_fixed = 0.0;
};

Quality judge(const std::vector<SolutionEpoch>& sols, const Vec3& truth) {
  Quality q;
  // The east, north and up axes are taken at the truth, so the horizontal and vertical limits
  // apply there.
  const auto g = core::ecef_to_geodetic(truth);
  for (const auto& s : sols) {
    ++q.epochs;
    if (s.status != FIXED) continue;
    ++q.fixed;
    const Vec3 enu = core::ecef_to_enu(s.position - truth, g.lat, g.lon);
    // Errors of 12 mm east, 9 mm north and 50 mm up give 15 mm horizontally, which passes, but
    // fail on height: the epoch counts in fixed only, and its 3D error is about 52 mm.
    if (std::hypot(enu.x(), enu.y()) <= 0.02 && std::abs(enu.z()) <= 0.04) ++q.fixed_within;
    q.worst_fixed = std::max(q.worst_fixed, enu.norm());
  }
  return q;
}

std::vector<SolutionEpoch> solve(const Data& d, const std::vector<rinex::EpochObs>& base,
                                 double interval) {
  PPKEngine eng(d.nav, d.base_pos);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(d.rover, base, interval);
  return _merge_passes(fwd, bwd, d.base_pos);
}

TEST(EngineRealData, StaticShortBaselineFixesAtTheTruth) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Data& d = data(dir);
  ASSERT_EQ(d.rover.size(), 301u);
  const auto q = judge(solve(d, d.base, 1.0), d.rover_truth);
  RecordProperty("fixed", static_cast<int>(q.fixed));
  EXPECT_EQ(q.epochs, 301u);
  // 0.95 * 301 is 285.95, so at least 286 epochs must be fixed. The next limit is relative to the
  // fixed ones: with 286 fixed, 272 must be within tolerance.
  EXPECT_GE(q.fixed, static_cast<std::size_t>(std::ceil(0.95 * 301)));
  EXPECT_GE(q.fixed_within, static_cast<std::size_t>(std::ceil(0.95 * q.fixed)));
  EXPECT_LE(q.worst_fixed, 0.10);
}

TEST(EngineRealData, ThirtySecondBaseInterpolation) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Data& d = data(dir);
  // Decimated as a receiver logging every 30 s would write it: a phase that lost lock (or was
  // not tracked) at any second since the last logged epoch carries the loss-of-lock bit.
  const std::vector<rinex::EpochObs> base30 = selftest::thin_base(d.base, 30.0);
  ASSERT_GE(base30.size(), 10u);

  // The synthetic epochs against the real 1 s ones in between: double differences of phase (in
  // metres) between satellites of one system agree to about a centimetre; a straight line through
  // the raw values misses by metres.
  const PPKEngine eng(d.nav, d.base_pos);
  const auto lookup = _base_lookup_fn(base30, 30.0, 0.05, eng);
  double worst = 0.0, worst_linear = 0.0, sum_sq = 0.0, sum_sq_linear = 0.0;
  std::size_t compared = 0;
  rinex::EpochObs scratch;
  for (const auto& real : d.base) {
    // On whole multiples of 30 s the thinned base has its own epochs, so there is nothing to
    // interpolate.
    if (std::fmod(real.time.tow(), 30.0) < 1e-3) continue;
    const rinex::EpochObs* syn = lookup(real.time, scratch);
    // The lookup must have built the epoch in the caller's buffer; a stored epoch or null would
    // mean that no interpolation took place. The next call reuses scratch, so syn is good for this
    // round only.
    ASSERT_EQ(syn, &scratch);
    // An epoch 47 s after the first one gives i = 1, between the base epochs at 30 s and 60 s, and
    // f = 17/30. This relies on base30 having no gaps.
    const std::size_t i = static_cast<std::size_t>((real.time - base30.front().time) / 30.0);
    const auto& a = base30[i];
    const auto& b = base30[i + 1];
    const double f = (real.time - a.time) / (b.time - a.time);
    const rinex::SatId* ref = nullptr;
    for (const auto& s : real.sats) {
      // One system only, because the differences need a common wavelength and a common receiver
      // clock.
      if (s.sat.system() != 'G') continue;
      const auto* p = syn->find(s.sat, "L1C");
      const auto* pa = a.find(s.sat, "L1C");
      const auto* pb = b.find(s.sat, "L1C");
      const auto* pr = real.find(s, "L1C");
      // A real phase flagged with loss of lock may have a new ambiguity, so it can't be compared
      // with one interpolated across the slip.
      if (!p || !pa || !pb || !pr || pr->lli & 1) continue;
      if (!ref) {
        // The first satellite to pass the checks becomes this epoch's reference. It was found in
        // all four epochs, which is why the lookups of *ref below need no null check.
        ref = &s.sat;
        continue;
      }
      const double lam = core::wavelength('G', 1);
      // Subtracting the reference satellite removes the receiver clock, which is common to the
      // epoch's phases. Values are in cycles until lam turns them into metres.
      const double dd_real = pr->value - real.find(*ref, "L1C")->value;
      const double dd_syn = p->value - syn->find(*ref, "L1C")->value;
      // A satellite's range is curved over 30 s: an acceleration of 0.1 m/s² alone puts a straight
      // line off by 0.1 * 30² / 8, about 11 m, in the middle.
      const double lin = pa->value + (pb->value - pa->value) * f;
      const double lin_ref = a.find(*ref, "L1C")->value +
                             (b.find(*ref, "L1C")->value - a.find(*ref, "L1C")->value) * f;
      worst = std::max(worst, lam * std::abs(dd_syn - dd_real));
      sum_sq += std::pow(lam * (dd_syn - dd_real), 2);
      sum_sq_linear += std::pow(lam * ((lin - lin_ref) - dd_real), 2);
      worst_linear = std::max(worst_linear, lam * std::abs((lin - lin_ref) - dd_real));
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
  const double rms = std::sqrt(sum_sq / static_cast<double>(compared));
  const double rms_linear = std::sqrt(sum_sq_linear / static_cast<double>(compared));
  RecordProperty("dd_rms_mm", static_cast<int>(rms * 1000));
  EXPECT_LT(rms, 0.015);
  EXPECT_LT(worst, 0.10);
  // The straight line has to fail clearly, or the small rms above would say nothing about the
  // interpolation.
  EXPECT_GT(rms_linear, 1.0);

  const auto q = judge(solve(d, base30, 30.0), d.rover_truth);
  // The limit counts against all 301 epochs, not just the fixed ones: at least 271 must be fixed
  // and within tolerance.
  EXPECT_GE(q.fixed_within, static_cast<std::size_t>(std::ceil(0.90 * 301)));
  EXPECT_LE(q.worst_fixed, 0.10);
}

}  // namespace
}  // namespace corvane::ppk

namespace corvane::ppk {
namespace {

// The base as a receiver of another make would log it: Galileo and BeiDou on the X attribute.
std::vector<rinex::EpochObs> with_x_attributes(const std::vector<rinex::EpochObs>& in) {
  std::vector<rinex::EpochObs> out;
  for (const auto& e : in) {
    rinex::EpochObs n;
    n.time = e.time;
    n.flag = e.flag;
    for (const auto& s : e.sats) {
      n.begin_sat(s.sat);
      const char sys = s.sat.system();
      for (const auto& co : e.obs(s)) {
        std::string c(co.code.view());
        // The third character is the attribute, so L1C becomes L1X while type and band stay. Other
        // systems keep their codes.
        if ((sys == 'E' || sys == 'C') && c.size() == 3) c[2] = 'X';
        n.add(c.c_str(), co.obs);
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

TEST(EngineRealData, BaseOnOtherAttributesKeepsGalileoAndBeiDou) {
  CORVANE_REQUIRE_REALDATA(dir);
  const Data& d = data(dir);
  const auto base_x = with_x_attributes(d.base);
  // The rover logs Galileo on C1C/L1C: the base no longer has those codes at all.
  std::size_t galileo = 0;
  for (const auto& s : base_x.front().sats)
    if (s.sat.system() == 'E') {
      ++galileo;
      // Shows that the renaming took effect; otherwise both runs below would see the same base.
      EXPECT_EQ(base_x.front().find(s.sat, "C1C"), nullptr);
    }
  ASSERT_GT(galileo, 3u);
  const auto same = solve(d, d.base, 1.0);
  const auto other = solve(d, base_x, 1.0);
  ASSERT_EQ(same.size(), other.size());
  // Every satellite stays in the double differences, epoch by epoch.
  double mean_nsats = 0.0;
  for (std::size_t k = 0; k < same.size(); ++k) {
    // A satellite whose rover and base codes were no longer paired would drop out and lower this
    // count.
    EXPECT_EQ(other[k].nsats, same[k].nsats) << "epoch " << k;
    mean_nsats += other[k].nsats;
  }
  mean_nsats /= static_cast<double>(other.size());
  EXPECT_GT(mean_nsats, 30.0);  // G, E, C, J and R in view: far more than GPS alone
  const auto q = judge(other, d.rover_truth);
  // Each fixed epoch must meet the tolerance, with no share allowed outside it.
  EXPECT_EQ(q.fixed, q.fixed_within);
}

TEST(EngineRealData, MediumBaselineFixesOnlyAtTheStation) {
  CORVANE_REQUIRE_REALDATA(dir);
  const fs::path set = dir / "medium_baseline";
  rinex::NavData nav = rinex::read_nav(set / "30400920.05n");
  const auto rover = rinex::read_all_epochs(set / "07590920.05o");
  const auto base = rinex::read_all_epochs(set / "30400920.05o");
  ASSERT_EQ(rover.size(), 120u);
  const Vec3 base_pos(-3978242.4348, 3382841.1715, 3649902.7667);
  const Vec3 truth(-3976219.6651, 3382372.5436, 3652513.0576);
  PPKEngine eng(nav, base_pos);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rover, base, 30.0);
  const auto g = core::ecef_to_geodetic(truth);
  std::size_t fixed = 0;
  const auto merged = _merge_passes(fwd, bwd, base_pos);
  for (std::size_t k = 0; k < merged.size(); ++k) {
    const SolutionEpoch& m = merged[k];
    if (m.status != FIXED) continue;
    ++fixed;
    const Vec3 enu = core::ecef_to_enu(m.position - truth, g.lat, g.lon);
    EXPECT_LE(std::hypot(enu.x(), enu.y()), 0.02) << "epoch " << k;
    EXPECT_LE(std::abs(enu.z()), 0.04) << "epoch " << k;
  }
  RecordProperty("fixed", static_cast<int>(fixed));
  EXPECT_GE(fixed, 60u);
}

// Two stations 51 km apart (GPS L1/L2), a whole day at 30 s (a few seconds even under the
// sanitizers), solved kinematically with ionosphere states, judged twice: in 3-D against the
// network's published coordinates of the rover (its header position plus the 0.030 m antenna
// height), and horizontally against the data set's 24-hour reference by another engine, which
// stands 13.7 cm higher than the network's coordinates (our fixed heights agree with the
// network's within 1.2 cm, and the fix share peaks with the full modelled differential
// troposphere, not the 16 % less that reference implies). The floats must know their error.
TEST(EngineRealData, LongBaselineFixesRightAndFloatsKnowTheirError) {
  CORVANE_REQUIRE_REALDATA(dir);
  const fs::path set = dir / "long_baseline_51km";
  const rinex::NavData nav = rinex::read_nav(set / "brdc0770.10n");
  const auto rover = rinex::read_all_epochs(set / "MATA0770.10o");
  const auto base = rinex::read_all_epochs(set / "GARR0770.10o");
  ASSERT_GE(rover.size(), 2879u);
  const Vec3 base_pos(4796983.6173, 160309.1191, 4187340.4129);
  const Vec3 network(4776835.6094, 202618.9957, 4207574.6503);
  const Vec3 reference(4776835.7218, 202618.9831, 4207574.7304);
  EngineConfig cfg;
  apply_ratio_rule(cfg, false);
  PPKEngine eng(nav, base_pos, cfg);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rover, base, 30.0);
  EXPECT_TRUE(eng.iono_active());
  std::size_t fixed = 0, wrong = 0, wrong_h_ref = 0, floating = 0, float_within = 0;
  double worst_fixed_sd = 0.0;
  std::vector<double> float_err, float_sd;
  const auto g = core::ecef_to_geodetic(network);
  for (const SolutionEpoch& s : _merge_passes(fwd, bwd, base_pos)) {
    const Vec3 e = core::ecef_to_enu(s.position - network, g.lat, g.lon);
    const Vec3 r = core::ecef_to_enu(s.position - reference, g.lat, g.lon);
    if (s.status == FIXED) {
      ++fixed;
      wrong += e.norm() > 0.10;
      wrong_h_ref += std::hypot(r.x(), r.y()) > 0.10;
      worst_fixed_sd = std::max(worst_fixed_sd, s.std_enu.norm());
    } else if (s.status == FLOAT) {
      ++floating;
      float_err.push_back(e.norm());
      float_sd.push_back(s.std_enu.norm());
      if (std::hypot(e.x(), e.y()) <= 3.0 * std::hypot(s.std_enu.x(), s.std_enu.y()) &&
          std::abs(e.z()) <= 3.0 * s.std_enu.z())
        ++float_within;
    }
  }
  RecordProperty("fixed", static_cast<int>(fixed));
  RecordProperty("floats_within_3sigma", static_cast<int>(float_within));
  const double n = static_cast<double>(rover.size());
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(wrong_h_ref, 0u);
  EXPECT_LE(worst_fixed_sd, 1.0);
  // Wide lanes first: most of the day fixes (95 %; 81 % with the ambiguities of each band fixed
  // together).
  EXPECT_GE(static_cast<double>(fixed), 0.90 * n);
  ASSERT_GE(floating, 100u);
  EXPECT_GE(static_cast<double>(float_within), 0.90 * static_cast<double>(floating));
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LE(median(float_sd), 3.0 * median(float_err));
}

}  // namespace
}  // namespace corvane::ppk
