/*
 * Checks how a forward and a backward filter pass become one solution per rover epoch, and how a
 * base epoch is found or interpolated for a rover time. The merging tests build epochs by hand and
 * ask which pass wins or whether the two are combined. The base tests run simulated observations
 * through lookup and interpolation. The last test joins both halves: the engine solves a simulated
 * rover in both directions, and the results are paired by index and merged.
 */
#include <cmath>

#include "engine_sim.h"
#include "ppk/engine.h"
#include "ppk/passes.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::GPSTime;
using core::Vec3;

SolutionEpoch sol(SolutionStatus status, Vec3 pos, double ratio = 0.0, double sd = 0.01,
                  double float_sd = 0.1, double since_reset = 300.0) {
  SolutionEpoch s;
  s.time = sim::T0;
  s.status = status;
  s.position = pos;
  s.ratio = ratio;
  s.std_enu = Vec3::Constant(sd);
  // A float solution is its own float shadow, with the same position and sigma. Other statuses get
  // a shadow 2 cm away in X, so falling back from a fix to its float shows in the position.
  s.float_position = status == FLOAT ? pos : pos + Vec3(0.02, 0, 0);
  s.float_std_enu = Vec3::Constant(status == FLOAT ? sd : float_sd);
  s.spp_position = Vec3(0, 0, 0);
  s.since_reset = since_reset;
  return s;
}

TEST(Merging, PickBetterRules) {
  const Vec3 p(4e6, 2e6, 4e6);
  const Vec3 ex(1, 0, 0);
  struct Case {
    const char* what;
    SolutionEpoch f, b;
    const char* expect;  // "f", "b" or "both" (the two floats combined)
  };
  auto spp_at = [](SolutionEpoch s, Vec3 spp) {
    s.spp_position = spp;
    return s;
  };
  // Gap, float sigma and the float's age decide together. At 0.3 m and 3 cm the fix stands; at 0.8
  // m and 5 cm the converged float overrules it; at 2.5 m with the same 5 cm the fix stands again,
  // because that float was reset only 5 s before.
  const Case cases[] = {
      {"fixed/fixed 0.3 m apart: their floats combined", sol(FIXED, p, 2.0),
       sol(FIXED, p + 0.3 * ex, 5.0), "both"},
      {"fixed/fixed 5 m apart: their floats combined", sol(FIXED, p, 9.0),
       sol(FIXED, p + 5.0 * ex, 4.0), "both"},
      {"fixed/fixed agreeing: the fixes combined", sol(FIXED, p, 2.0, 0.02),
       sol(FIXED, p + 0.1 * ex, 2.0, 0.01), "fixes"},
      {"fixed/fixed at one point: that point", sol(FIXED, p, 2.0), sol(FIXED, p, 3.0), "f"},
      {"fixed/float 0.3 m apart, float sd 3 cm: the fix", sol(FIXED, p, 3.0),
       sol(FLOAT, p + 0.3 * ex, 1.0, 0.03), "f"},
      {"float/fixed 2 m apart, float sd 0.6 m covers the gap: the fix, whatever SPP says",
       spp_at(sol(FLOAT, p, 1.0, 0.6), p), spp_at(sol(FIXED, p + 2.0 * ex, 9.0), p), "b"},
      {"fixed/float 2.5 m apart, float reset 5 s ago with sd 5 cm: the fix", sol(FIXED, p, 9.0),
       sol(FLOAT, p + 2.5 * ex, 1.0, 0.05, 0.05, 5.0), "f"},
      {"fixed/float 0.8 m apart, converged float sd 5 cm contradicts it: floats combined",
       sol(FIXED, p, 9.0), sol(FLOAT, p + 0.8 * ex, 1.0, 0.05), "both"},
      {"fixed with sd 10 m / float reset 0 s ago with sd 0.4 m, 3 m apart: floats combined",
       sol(FIXED, p, 4.0, 10.0, 14.0), sol(FLOAT, p + 3.0 * ex, 2.0, 0.4, 0.4, 0.0), "both"},
      {"fixed barely tighter than a converged float (long baseline): floats combined",
       sol(FIXED, p, 20.0, 0.107, 0.109), sol(FLOAT, p + 0.03 * ex, 1.0, 0.113), "both"},
      {"fixed/none: forward", sol(FIXED, p), sol(NONE, Vec3::Zero()), "f"},
      {"fixed/single 2 m apart: the fix", sol(FIXED, p, 5.0), sol(SINGLE, p + 2.0 * ex, 0, 1.0),
       "f"},
      {"single/float: float", sol(SINGLE, p), sol(FLOAT, p + 0.2 * ex), "b"},
      {"float/float: combined whatever the ratios", sol(FLOAT, p, 1.02, 0.3),
       sol(FLOAT, p + 0.1 * ex, 3.1, 0.5), "both"},
      {"float reset 10 s ago / converged float: the converged one, whatever the sd",
       sol(FLOAT, p, 1.0, 0.2, 0.2, 10.0), sol(FLOAT, p + 0.5 * ex, 1.0, 0.6), "b"},
      {"single/single: smaller sd", sol(SINGLE, p, 0, 2.0), sol(SINGLE, p + 0.3 * ex, 0, 1.0), "b"},
  };
  for (const auto& c : cases) {
    const SolutionEpoch m = _pick_better(c.f, c.b, sim::BASE);
    const std::string e = c.expect;
    // Here the position is built from both fixes: 10 cm apart with sigmas of 2 cm and 1 cm is
    // still agreement, while 30 cm with 1 cm each in the first case is not.
    if (e == "fixes") {
      const SolutionEpoch want = _combine_fixes(c.f, c.b);
      EXPECT_EQ(m.status, FIXED) << c.what;
      EXPECT_EQ(m.position, want.position) << c.what;
      continue;
    }
    if (e == "both") {
      // The expected value comes from the same function and inputs, so exact equality holds and
      // only the choice of branch is tested. FloatsCombineByTheirCovariances checks the
      // arithmetic.
      const SolutionEpoch want = _combine_floats(c.f, c.b, sim::BASE);
      EXPECT_EQ(m.status, FLOAT) << c.what;
      EXPECT_EQ(m.nfixed, 0) << c.what;
      EXPECT_EQ(m.position, want.position) << c.what;
      EXPECT_EQ(m.std_enu, want.std_enu) << c.what;
      continue;
    }
    // A chosen epoch must come through unchanged, sigma included. For two fixes at one point the
    // sigma therefore stays at 0.01 and does not shrink as it would for independent estimates.
    const SolutionEpoch& w = e == "f" ? c.f : c.b;
    EXPECT_EQ(m.status, w.status) << c.what;
    EXPECT_EQ(m.position, w.position) << c.what;
    EXPECT_EQ(m.std_enu, w.std_enu) << c.what;
  }
}

TEST(Merging, FloatsCombineByTheirCovariances) {
  const Vec3 at = sim::offset_enu(3000, -2000, 50);
  const auto g = core::ecef_to_geodetic(at);
  const Vec3 e(1, 0, 0), u(0, 0, 1);
  auto fl = [&](Vec3 enu_offset, Vec3 sd) {
    SolutionEpoch s = sol(FLOAT, at + core::enu_to_ecef(enu_offset, g.lat, g.lon), 1.0);
    s.std_enu = sd;
    s.float_std_enu = sd;
    return s;
  };
  auto enu_of = [&](const SolutionEpoch& s) {
    return core::ecef_to_enu(s.position - at, g.lat, g.lon);
  };
  // What both passes' sigmas hold beyond their own filters' covariance stays in the result.
  const core::Mat3 R = core::enu_matrix(g.lat, g.lon);
  // R * C * R^T turns the ECEF covariance into ENU, and the roots of its diagonal are per-axis
  // sigmas comparable with std_enu.
  const Vec3 common =
      (R * _float_unmodelled_cov(at, sim::BASE) * R.transpose()).diagonal().cwiseSqrt();

  {
    // Agreeing floats, the forward one's own part far tighter in East: the result sits near it,
    // its sigma below both passes' and never below the common part.
    const SolutionEpoch f = fl(Vec3(0, 0, 0), Vec3(0.15, 0.3, 0.6));
    const SolutionEpoch b = fl(Vec3(0.05, 0, 0.1), Vec3(0.6, 0.3, 0.6));
    const SolutionEpoch m = _combine_floats(f, b, sim::BASE);
    const Vec3 x = enu_of(m);
    EXPECT_EQ(m.status, FLOAT);
    // Weighting by inverse variance alone would give the backward pass 0.0225 / (0.0225 + 0.36) =
    // 0.059 of the East weight, so x is about 3 mm. The limit of 15 mm rules out the plain mean,
    // 25 mm.
    EXPECT_LT(x.x(), 0.015);
    EXPECT_NEAR(x.z(), 0.05, 0.01);  // alike sigmas: the middle
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(m.std_enu[i], std::min(f.std_enu[i], b.std_enu[i]) + 1e-12) << i;
      EXPECT_GE(m.std_enu[i], common[i] - 1e-9) << i;
    }
    // Both North sigmas are 0.3; full independence would give 0.3 / sqrt(2) = 0.21, a factor of
    // 0.71. The common part does not average out, hence the looser 0.9.
    EXPECT_LT(m.std_enu.y(), 0.9 * f.std_enu.y());  // two independent estimates
    EXPECT_EQ(m.float_position, m.position);
    EXPECT_EQ(m.float_std_enu, m.std_enu);
  }
  {
    // Floats 3 m apart with sigmas of decimetres: one of them is wrong, and the combined sigma
    // grows until both lie within three of it.
    const SolutionEpoch f = fl(Vec3(0, 0, 0), Vec3(0.2, 0.2, 0.4));
    const SolutionEpoch b = fl(3.0 * e + 0.5 * u, Vec3(0.2, 0.2, 0.4));
    const SolutionEpoch m = _combine_floats(f, b, sim::BASE);
    const Vec3 x = enu_of(m);
    // Equal sigmas put the result halfway, 1.5 m from each float. Three sigma must cover that, so
    // the East sigma has to reach about 0.5 m although both inputs claim 0.2 m.
    EXPECT_NEAR(x.x(), 1.5, 0.01);
    EXPECT_LE(std::abs(x.x()), 3.0 * m.std_enu.x());
    EXPECT_LE(std::abs(3.0 - x.x()), 3.0 * m.std_enu.x());
  }
}

// Base epochs every `interval` s from 0 to `end`, missing those in (gap_from, gap_to).
std::vector<rinex::EpochObs> base_list(const rinex::NavData& nav, double interval, double end,
                                       double gap_from = 1e9, double gap_to = -1e9) {
  std::vector<rinex::EpochObs> out;
  sim::Receiver rx{sim::BASE, 300.0, 1};
  // The default gap bounds are reversed, which makes the interval empty and drops nothing. Both
  // comparisons are strict, so epochs on a bound stay: a gap of (10, 71) at 1 s leaves 10 and 71
  // as neighbours. The 1e-9 keeps the last epoch when summed steps overshoot slightly.
  for (double t = 0; t <= end + 1e-9; t += interval)
    if (!(t > gap_from && t < gap_to)) out.push_back(sim::observe(nav, rx, sim::T0.add_seconds(t)));
  return out;
}

// A fix that one pass holds for a few seconds only, beside the other pass's float, is reported as
// its float shadow; held long enough, or confirmed by the other pass's fix, it stands. Every merged
// epoch solved by both passes knows how far they lay apart.
TEST(Merging, BriefFixesWaitForConfirmation) {
  const Vec3 p = sim::offset_enu(3000, -2000, 50);
  struct Case {
    int run;             // consecutive fixed epochs of the backward pass (1 s apart)
    bool forward_fixed;  // the forward pass fixed too, 2 cm away
    bool stands;
  };
  for (const Case c :
       {Case{6, false, false}, Case{12, false, true}, Case{6, true, true}, Case{2, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "run " << c.run << " forward fixed " << c.forward_fixed);
    std::vector<SolutionEpoch> fwd, bwd;
    for (int k = 0; k < 20; ++k) {
      SolutionEpoch f = sol(c.forward_fixed ? FIXED : FLOAT, p + Vec3(0.02, 0, 0), 1.0,
                            c.forward_fixed ? 0.01 : 0.4);
      // The run covers epochs 4 to 4 + run - 1, so a run of 2 is epochs 4 and 5. Epoch 5, checked
      // below, is thus inside the run in all four cases.
      SolutionEpoch b = sol(k >= 4 && k < 4 + c.run ? FIXED : FLOAT, p, 5.0, k >= 4 ? 0.01 : 0.4);
      f.time = b.time = sim::T0.add_seconds(k);
      fwd.push_back(f);
      bwd.push_back(b);
    }
    const auto merged = _merge_passes(fwd, bwd, Vec3::Zero());
    ASSERT_EQ(merged.size(), 20u);
    EXPECT_EQ(merged[5].status == FIXED, c.stands);
    for (const auto& m : merged) {
      ASSERT_TRUE(m.pass_gap_enu);
      // The gap is taken between the positions the passes reported, not their float shadows:
      // beside a float forward pass, a fixed backward epoch has its shadow exactly on the forward
      // position, which would give 0.
      EXPECT_NEAR(m.pass_gap_enu->norm(), 0.02, 1e-6);
    }
  }
}

TEST(BaseLookup, MatchBridgeAndGapCases) {
  const auto nav = sim::constellation();
  const PPKEngine eng(nav, sim::BASE);
  struct Case {
    const char* what;
    double interval, end, gap_from, gap_to;
    double t;
    double expect;  // time of the base epoch used, NaN for none, -1 for interpolated
  };
  const double none = std::nan("");
  // The tolerance is 0.05 s, so -0.05 still matches the epoch at 0, while -0.06 has no earlier
  // epoch to interpolate from. The gap (50, 170) at 45 s spacing leaves 45 and 180 as neighbours,
  // 135 s apart.
  const Case cases[] = {
      {"10 Hz rover within 0.05 s after a 30 s base epoch", 30, 120, 1e9, -1e9, 30.04, 30},
      {"within 0.05 s before the next", 30, 120, 1e9, -1e9, 59.95, 60},
      {"between two 30 s epochs: interpolated", 30, 120, 1e9, -1e9, 45.3, -1},
      {"1 s base with a 61 s gap: not bridged", 1, 200, 10, 71, 40.0, none},
      {"45 s base: a 90 s bracket is bridged", 45, 180, 50, 80, 60.0, -1},
      {"45 s base: a 135 s bracket is not", 45, 270, 50, 170, 100.0, none},
      {"before the first base epoch", 1, 20, 1e9, -1e9, -0.06, none},
      {"just before the first, within tolerance", 1, 20, 1e9, -1e9, -0.05, 0},
      {"after the last", 1, 20, 1e9, -1e9, 20.5, none},
  };
  for (const auto& c : cases) {
    const auto base = base_list(nav, c.interval, c.end, c.gap_from, c.gap_to);
    const auto lookup = _base_lookup_fn(base, c.interval, 0.05, eng);
    rinex::EpochObs scratch;
    const GPSTime t = sim::T0.add_seconds(c.t);
    // An interpolated epoch is written into scratch and returned by its address; a matched one
    // lies elsewhere, so the pointer tells them apart.
    const rinex::EpochObs* b = lookup(t, scratch);
    // NaN has to be tested first: it compares false with 0 and would otherwise land in the last
    // branch.
    if (std::isnan(c.expect)) {
      EXPECT_EQ(b, nullptr) << c.what;
    } else if (c.expect < 0) {
      ASSERT_EQ(b, &scratch) << c.what;
      EXPECT_EQ(b->time, t) << c.what;
      EXPECT_GT(b->nsats(), 4u) << c.what;
    } else {
      ASSERT_NE(b, nullptr) << c.what;
      EXPECT_NE(b, &scratch) << c.what;
      EXPECT_NEAR(b->time - sim::T0, c.expect, 1e-9) << c.what;
    }
  }
}

TEST(BaseInterpolation, FollowsTheRangeNotAStraightLine) {
  // A 30 s base bracket: the satellites' ranges curve by metres between the two epochs, so
  // interpolating observation minus model must reproduce the real observations at mid-bracket,
  // where plain linear interpolation of code and phase misses by metres.
  const auto nav = sim::constellation();
  const sim::Receiver rx{sim::BASE, 300.0, 1};
  const auto a = sim::observe(nav, rx, sim::T0), b = sim::observe(nav, rx, sim::T0.add_seconds(30));
  const GPSTime t = sim::T0.add_seconds(13.7);
  const auto truth = sim::observe(nav, rx, t);
  rinex::EpochObs syn;
  _interpolate_base(a, b, t, nav, sim::BASE, {}, syn);
  ASSERT_EQ(syn.nsats(), truth.nsats());
  EXPECT_EQ(syn.time, t);
  const double l1 = core::wavelength('G', 1);
  double worst_model = 0, worst_linear = 0;
  // Differences against one satellite remove what the satellites of an epoch share, such as the
  // receiver clock, so an interpolated clock does not count as an error.
  const auto& ref = truth.sats.front();
  auto linear = [&](rinex::SatId sat, rinex::ObsCode code) {
    const double f = 13.7 / 30.0;
    return a.find(sat, code)->value + (b.find(sat, code)->value - a.find(sat, code)->value) * f;
  };
  for (const auto& s : truth.sats) {
    for (rinex::ObsCode code : {rinex::ObsCode("L1C"), rinex::ObsCode("C2W")}) {
      // Phase is in cycles and code in metres; the wavelength lets one limit serve both.
      const double scale = code.type() == 'L' ? l1 : 1.0;
      const double dd_true = truth.find(s.sat, code)->value - truth.find(ref.sat, code)->value;
      const double dd_syn = syn.find(s.sat, code)->value - syn.find(ref.sat, code)->value;
      const double dd_lin = linear(s.sat, code) - linear(ref.sat, code);
      worst_model = std::max(worst_model, std::abs(dd_syn - dd_true) * scale);
      worst_linear = std::max(worst_linear, std::abs(dd_lin - dd_true) * scale);
    }
    EXPECT_EQ(syn.find(s.sat, "L1C")->lli, 0);
    EXPECT_EQ(syn.find(s.sat, "C2W")->snr, 6);
  }
  EXPECT_LT(worst_model, 0.001);
  EXPECT_GT(worst_linear, 1.0);
}

TEST(BaseInterpolation, LossOfLockAtEitherEndDropsTheCode) {
  const auto nav = sim::constellation();
  const sim::Receiver rx{sim::BASE, 0.0, 1};
  auto a = sim::observe(nav, rx, sim::T0), b = sim::observe(nav, rx, sim::T0.add_seconds(30));
  const rinex::SatId s0 = a.sats[0].sat, s1 = a.sats[1].sat;
  // Bit 0 of a RINEX loss-of-lock indicator marks a possible cycle slip, bit 1 a half-cycle
  // ambiguity. Values 1 and 3 have bit 0 set and drop the code; 2 does not.
  for (auto& co : b.obs(*b.find_sat(s0)))
    if (co.code == rinex::ObsCode("L2W")) co.obs.lli = 1;
  for (auto& co : a.obs(*a.find_sat(s1)))
    if (co.code == rinex::ObsCode("L1C")) co.obs.lli = 3;
  for (auto& co : b.obs(*b.find_sat(s1)))
    if (co.code == rinex::ObsCode("L2W")) co.obs.lli = 2;  // half-cycle only: kept
  rinex::EpochObs syn;
  _interpolate_base(a, b, sim::T0.add_seconds(10), nav, sim::BASE, {}, syn);
  EXPECT_EQ(syn.find(s0, "L2W"), nullptr);
  EXPECT_NE(syn.find(s0, "L1C"), nullptr);
  EXPECT_EQ(syn.find(s1, "L1C"), nullptr);
  ASSERT_NE(syn.find(s1, "L2W"), nullptr);
  EXPECT_EQ(syn.find(s1, "L2W")->lli, 0);
}

TEST(Passes, ForwardBackwardWithInterpolatedBaseAndStop) {
  const auto nav = sim::constellation();
  // Base epochs come every 5 s and rover epochs every 2 s, so the rover meets a base epoch at 0,
  // 10 and 20 s and needs interpolation at the other eight.
  const auto base = base_list(nav, 5, 20);
  const sim::Receiver rov{sim::offset_enu(-300, 250, 40), 100.0, 2};
  std::vector<rinex::EpochObs> rover;
  for (int k = 0; k < 11; ++k)
    rover.push_back(sim::observe(nav, rov, sim::T0.add_seconds(2.0 * k)));
  PPKEngine eng(nav, sim::BASE);
  std::vector<double> fractions;
  auto [fwd, bwd] = eng._run_forward_backward_sequential(
      rover, base, 5.0, std::nullopt, [&](double f, const StatusCounts&, const SolutionEpoch* s) {
        fractions.push_back(f);
        return s != nullptr;
      });
  ASSERT_EQ(fwd.size(), rover.size());
  ASSERT_EQ(bwd.size(), rover.size());
  for (std::size_t k = 0; k < rover.size(); ++k) {
    EXPECT_EQ(fwd[k].time, rover[k].time);
    // The backward pass starts at the last epoch, yet its results come back in the rover's time
    // order, so k means the same epoch in both lists.
    EXPECT_EQ(bwd[k].time, rover[k].time);
    // Each pass's filter started at its own end of the recording and never restarted.
    ASSERT_TRUE(fwd[k].since_reset && bwd[k].since_reset) << k;
    EXPECT_NEAR(*fwd[k].since_reset, rover[k].time - rover.front().time, 1e-9) << k;
    EXPECT_NEAR(*bwd[k].since_reset, rover.back().time - rover[k].time, 1e-9) << k;
    const auto m = _pick_better(fwd[k], bwd[k], sim::BASE);
    EXPECT_EQ(m.status, FIXED) << k;
    EXPECT_LT((m.position - rov.pos).norm(), 0.005) << k;
  }
  // Two passes over 11 epochs give 22 reports. The fraction runs across both, so the eleventh is
  // 11 / 22 = 0.5, while counts() afterwards totals 11, one per epoch.
  ASSERT_EQ(fractions.size(), 22u);
  EXPECT_NEAR(fractions[10], 0.5, 1e-12);
  EXPECT_NEAR(fractions.back(), 1.0, 1e-12);
  EXPECT_EQ(eng.counts().total(), 11);

  // A stop answer ends each pass after the epoch it answers.
  PPKEngine stopped(nav, sim::BASE);
  int calls = 0;
  auto [f2, b2] = stopped._run_forward_backward_sequential(
      rover, base, 5.0, 100, [&](double f, const StatusCounts& c, const SolutionEpoch*) {
        ++calls;
        EXPECT_LE(f, 1.0);
        // Six calls with three results per pass mean that the count starts anew for the backward
        // pass; a running total would end that pass after one epoch.
        return c.total() < 3;
      });
  EXPECT_EQ(f2.size(), 3u);
  EXPECT_EQ(b2.size(), 3u);
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace corvane::ppk
