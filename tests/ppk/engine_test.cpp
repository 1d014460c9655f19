#include "ppk/engine.h"

#include <algorithm>
#include <optional>

#include "core/constants.h"
#include "core/frames.h"
#include "engine_sim.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::GPSTime;
using core::Vec3;

struct Scene {
  rinex::NavData nav = sim::constellation();
  sim::Receiver base{sim::BASE, 150.0, 1};
  sim::Receiver rover{sim::offset_enu(700.0, -400.0, 60.0), -250.0, 2};
  rinex::EpochObs rover_at(double dt) const {
    return sim::observe(nav, rover, sim::T0.add_seconds(dt));
  }
  rinex::EpochObs base_at(double dt) const {
    return sim::observe(nav, base, sim::T0.add_seconds(dt));
  }
};

void rename_code(rinex::EpochObs& ep, rinex::SatId sat, rinex::ObsCode from, rinex::ObsCode to) {
  for (auto& co : ep.obs(*ep.find_sat(sat)))
    if (co.code == from) co.code = to;
}

void set_lli(rinex::EpochObs& ep, rinex::SatId sat, rinex::ObsCode code, int lli) {
  for (auto& co : ep.obs(*ep.find_sat(sat)))
    if (co.code == code) co.obs.lli = lli;
}

TEST(PPKEngine, FixesNoiselessBaselineAtTruth) {
  Scene sc;
  PPKEngine eng(sc.nav, sc.base.pos);
  for (int k = 0; k < 5; ++k) {
    const auto r = sc.rover_at(k), b = sc.base_at(k);
    ASSERT_GE(r.nsats(), 6u);
    const auto s = eng.process_pair(r, &b);
    EXPECT_EQ(s.status, FIXED) << k;
    // Millimetres remain: the troposphere difference is modelled with the rover's elevation for
    // both receivers.
    EXPECT_LT((s.position - sc.rover.pos).norm(), 5e-3) << k;
    EXPECT_EQ(s.nsats, static_cast<int>(r.nsats()));
    EXPECT_GT(s.ratio, 3.0);
    EXPECT_LT((*s.spp_position - sc.rover.pos).norm(), 5.0);
    EXPECT_LT(s.std_enu.maxCoeff(), s.float_std_enu->maxCoeff() + 1e-12);
  }
  EXPECT_EQ(eng.counts()[FIXED], 5);
  EXPECT_EQ(eng.state_size(), 3 + 2 * static_cast<int>(sc.rover_at(4).nsats()));
}

// Antenna calibrations enter the double differences as the rover's correction minus the base's:
// with both applied the fix lands on the rover's antenna reference point, whichever receiver
// carries a calibrated antenna; without them it lands centimetres away.
TEST(PPKEngine, AntennaCalibrationsPutTheFixOnTheReferencePoint) {
  auto cal = [](double up1, double up2, double pcv_step_mm) {
    rinex::AntennaCal c;
    c.pco["G01"] = Vec3(0.001, -0.002, up1);
    c.pco["G02"] = Vec3(-0.001, 0.001, up2);
    for (int i = 0; i < 19; ++i) {
      // A bowl: zero at the zenith, lowest near 45 degrees, rising towards the horizon.
      const double z = 5.0 * i;
      c.pcv_noazi["G01"].push_back(pcv_step_mm * 1e-3 * (z * z / 400.0 - z / 5.0));
      c.pcv_noazi["G02"].push_back(0.5 * pcv_step_mm * 1e-3 * (z * z / 400.0 - z / 5.0));
    }
    return c;
  };
  rinex::AntexTable table;
  table.cals[rinex::normalize_antenna_key("ROVER_ANT NONE")] = cal(0.092, 0.120, 3.0);
  table.cals[rinex::normalize_antenna_key("BASE_ANT NONE")] = cal(0.055, 0.057, -2.0);
  const rinex::AntennaCal* rover_cal = table.lookup("ROVER_ANT");
  const rinex::AntennaCal* base_cal = table.lookup("BASE_ANT");
  struct Case {
    const char* name;
    bool rover_has, base_has, apply;
    double min_error, max_error;  // m, of the last epoch's position
  };
  for (const Case& c : {Case{"both calibrated", true, true, true, 0.0, 5e-3},
                        Case{"base only", false, true, true, 0.0, 5e-3},
                        Case{"rover only", true, false, true, 0.0, 5e-3},
                        Case{"both, not applied", true, true, false, 0.02, 1.0}}) {
    Scene sc;
    sc.rover.antenna = c.rover_has ? rover_cal : nullptr;
    sc.base.antenna = c.base_has ? base_cal : nullptr;
    PPKEngine eng(sc.nav, sc.base.pos, {}, std::nullopt, c.apply ? &table : nullptr,
                  c.rover_has ? "ROVER_ANT" : "", c.base_has ? "BASE_ANT        NONE" : "");
    SolutionEpoch s;
    for (int k = 0; k < 5; ++k) {
      const auto r = sc.rover_at(k), b = sc.base_at(k);
      s = eng.process_pair(r, &b);
    }
    const double err = (s.position - sc.rover.pos).norm();
    if (c.apply) EXPECT_EQ(s.status, FIXED) << c.name;
    EXPECT_GE(err, c.min_error) << c.name;
    EXPECT_LE(err, c.max_error) << c.name;
  }
}

// The first `n` satellites of an epoch.
rinex::EpochObs first_sats(const rinex::EpochObs& ep, std::size_t n) {
  rinex::EpochObs out;
  out.time = ep.time;
  for (std::size_t i = 0; i < std::min(n, ep.sats.size()); ++i) {
    out.begin_sat(ep.sats[i].sat);
    for (const auto& co : ep.obs(ep.sats[i])) out.add(co.code, co.obs);
  }
  return out;
}

TEST(PPKEngine, GeometryGateNeedsFiveSatellites) {
  // Noiseless dual-band data: four satellites give six DD pairs that fix at any ratio, but no
  // redundancy worth the name; five do fix.
  struct Case {
    std::size_t sats;
    SolutionStatus want;
  };
  for (const Case c : {Case{4, FLOAT}, Case{5, FIXED}}) {
    Scene sc;
    PPKEngine eng(sc.nav, sc.base.pos);
    for (int k = 0; k < 5; ++k) {
      const auto r = first_sats(sc.rover_at(k), c.sats), b = sc.base_at(k);
      const auto s = eng.process_pair(r, &b);
      EXPECT_EQ(s.status, c.want) << c.sats << " satellites, epoch " << k;
      if (c.want != FIXED) EXPECT_EQ(s.nfixed, 0);
    }
  }
}

TEST(PPKEngine, IonosphereStatesOnlyBeyondTheirBaseline) {
  // 0.8 km baseline: no ionosphere states under the default threshold; with a threshold below
  // the baseline one state per satellite joins the two ambiguities, and the noiseless data
  // still fix at the truth.
  for (const double threshold : {EngineConfig{}.iono_baseline, 500.0}) {
    Scene sc;
    EngineConfig cfg;
    cfg.iono_baseline = threshold;
    PPKEngine eng(sc.nav, sc.base.pos, cfg);
    const bool on = threshold < 800.0;
    SolutionEpoch s;
    for (int k = 0; k < 5; ++k) {
      const auto r = sc.rover_at(k), b = sc.base_at(k);
      s = eng.process_pair(r, &b);
    }
    const int n = static_cast<int>(sc.rover_at(4).nsats());
    EXPECT_EQ(eng.iono_active(), on) << threshold;
    EXPECT_EQ(eng.state_size(), 3 + (on ? 3 : 2) * n) << threshold;
    EXPECT_EQ(eng.ionosphere(sc.rover_at(4).sats[0].sat) != nullptr, on) << threshold;
    EXPECT_EQ(s.status, FIXED) << threshold;
    EXPECT_LT((s.position - sc.rover.pos).norm(), 5e-3) << threshold;
  }
}

TEST(PPKEngine, SlipsRecreateTheAmbiguity) {
  // Each case changes one thing in epoch 3 (or removes the phase in epoch 2); the satellite-band's
  // state must be re-created, that is moved to the end of the state vector. Loss of lock on one
  // band re-creates every band of the satellite.
  struct Case {
    const char* what;
    bool on_base;
    int kind;  // 0 attribute change, 1 loss-of-lock bit, 2 phase jump, 3 phase missing before
    bool whole_sat;
  };
  const Case cases[] = {{"rover tracks L2L instead of L2W", false, 0, false},
                        {"base tracks L2L instead of L2W", true, 0, false},
                        {"loss of lock on the base alone", true, 1, true},
                        {"loss of lock on the rover's L2 alone", false, 1, true},
                        {"rover phase jumps by 20 cycles", false, 2, false},
                        {"rover L2 phase back after a missing epoch, unflagged", false, 3, false}};
  for (const auto& c : cases) {
    Scene sc;
    PPKEngine eng(sc.nav, sc.base.pos);
    const rinex::SatId sat = sc.rover_at(0).sats.front().sat;
    for (int k = 0; k < 3; ++k) {
      auto r = sc.rover_at(k);
      const auto b = sc.base_at(k);
      if (c.kind == 3 && k == 2) rename_code(r, sat, "L2W", "X2W");
      eng.process_pair(r, &b);
    }
    auto r = sc.rover_at(3), b = sc.base_at(3);
    const int before = eng.ambiguity(sat, '1')->index;
    ASSERT_LT(before, eng.state_size() - 2);
    auto& ep = c.on_base ? b : r;
    if (c.kind == 0) rename_code(ep, sat, "L2W", "L2L");
    if (c.kind == 1) set_lli(ep, sat, "L2W", 1);
    if (c.kind == 2)
      for (auto& co : ep.obs(*ep.find_sat(sat)))
        if (co.code == rinex::ObsCode("L2W")) co.obs.value += 20.0;
    eng.process_pair(r, &b);
    EXPECT_EQ(eng.ambiguity(sat, '2')->index, eng.state_size() - 1) << c.what;
    if (c.whole_sat)
      EXPECT_EQ(eng.ambiguity(sat, '1')->index, eng.state_size() - 2) << c.what;
    else
      EXPECT_LT(eng.ambiguity(sat, '1')->index, eng.state_size() - 2) << c.what;
  }
}

rinex::EpochObs without(const rinex::EpochObs& ep, rinex::SatId drop) {
  rinex::EpochObs out;
  out.time = ep.time;
  for (const auto& s : ep.sats) {
    if (s.sat == drop) continue;
    out.begin_sat(s.sat);
    for (const auto& co : ep.obs(s)) out.add(co.code, co.obs);
  }
  return out;
}

TEST(PPKEngine, GapRestartAndSingleAndNoneEpochs) {
  Scene sc;
  PPKEngine eng(sc.nav, sc.base.pos);
  const auto r0 = sc.rover_at(0), b0 = sc.base_at(0);
  eng.process_pair(r0, &b0);
  const std::size_t pos_x = r0.nsats() / 2;
  const rinex::SatId x = r0.sats[pos_x].sat;
  // 30 s later, without satellite x: a prediction, so x's ambiguity (30 s old) is kept.
  const auto r30 = without(sc.rover_at(30), x), b30 = sc.base_at(30);
  eng.process_pair(r30, &b30);
  ASSERT_NE(eng.ambiguity(x, '1'), nullptr);
  // 31 s after that: a restart; every ambiguity is created anew in the epoch's order.
  const auto r61 = sc.rover_at(61), b61 = sc.base_at(61);
  ASSERT_EQ(r61.sats[pos_x].sat, x);
  eng.process_pair(r61, &b61);
  EXPECT_EQ(eng.ambiguity(x, '1')->index, 3 + 2 * static_cast<int>(pos_x));
  EXPECT_EQ(eng.state_size(), 3 + 2 * static_cast<int>(r61.nsats()));

  // No base: single with the code solution's own deviations, East, North and Up each from its
  // covariance (the height the weakest) and never below the range floor; nothing usable: none.
  const auto s = eng.process_pair(sc.rover_at(62), nullptr);
  EXPECT_EQ(s.status, SINGLE);
  EXPECT_NE(s.std_enu.x(), s.std_enu.y());
  EXPECT_GT(s.std_enu.z(), std::max(s.std_enu.x(), s.std_enu.y()));
  EXPECT_GE(s.std_enu.minCoeff(), 0.3 * SPP_RANGE_SIGMA_FLOOR);
  EXPECT_EQ(s.ratio, 0.0);
  rinex::EpochObs empty;
  empty.time = sim::T0.add_seconds(63);
  const auto none = eng.process_pair(empty, &b61);
  EXPECT_EQ(none.status, NONE);
  EXPECT_TRUE(none.position.isZero());
  EXPECT_EQ(eng.counts()[SINGLE], 1);
  EXPECT_EQ(eng.counts()[NONE], 1);
  EXPECT_EQ(eng.counts().total(), 5);
  EXPECT_EQ(eng.counts()[FIXED] + eng.counts()[FLOAT], 3);
}

// Adds `metres` to the rover's phases of `sat` on every band.
void bias_phases(rinex::EpochObs& ep, rinex::SatId sat, double metres) {
  for (auto& co : ep.obs(*ep.find_sat(sat)))
    if (co.code.type() == 'L') co.obs.value += metres / core::wavelength('G', co.code.band() - '0');
}

TEST(PPKEngine, HeldIntegersNeverFixWrongAfterUnflaggedSlips) {
  // Fixed and held, then every satellite's L1 phase slips by a few cycles without a loss-of-lock
  // flag (too little for the phase-minus-code test): no epoch may be fixed away from the truth,
  // and the engine must fix again soon.
  Scene sc;
  EngineConfig cfg;
  apply_ratio_rule(cfg, false);  // what every mode runs with
  PPKEngine eng(sc.nav, sc.base.pos, cfg);
  for (int k = 0; k < 3; ++k) {
    const auto r = sc.rover_at(k), b = sc.base_at(k);
    EXPECT_EQ(eng.process_pair(r, &b).status, FIXED) << k;
    EXPECT_TRUE(eng.holding());
  }
  SolutionStatus last = NONE;
  for (int k = 3; k < 12; ++k) {
    auto r = sc.rover_at(k);
    const auto b = sc.base_at(k);
    for (std::size_t i = 0; i < r.sats.size(); ++i) {
      const double cycles = (i % 2 ? -1.0 : 1.0) * static_cast<double>(1 + i % 3);
      for (auto& co : r.obs(r.sats[i]))
        if (co.code == rinex::ObsCode("L1C")) co.obs.value += cycles;
    }
    const auto s = eng.process_pair(r, &b);
    if (s.status == FIXED) EXPECT_LT((s.position - sc.rover.pos).norm(), 0.03) << k;
    last = s.status;
  }
  EXPECT_EQ(last, FIXED);
}

TEST(PPKEngine, ReleasedHoldKeepsThePosition) {
  // Fixed and held, then every L1 phase slips without a flag (too little for the phase-minus-code
  // test) and every code gains a metre of error of its own: the hold is released, and the float
  // of the next epoch goes on from the filter's position instead of jumping to the biased codes
  // (loosened by kReleasePosSigma, it still moves about a metre toward the codes).
  Scene sc;
  EngineConfig cfg;
  apply_ratio_rule(cfg, false);
  PPKEngine eng(sc.nav, sc.base.pos, cfg);
  for (int k = 0; k < 3; ++k) {
    const auto r = sc.rover_at(k), b = sc.base_at(k);
    ASSERT_EQ(eng.process_pair(r, &b).status, FIXED) << k;
  }
  std::optional<Vec3> at_release, after_release;
  for (int k = 3; k < 12 && !after_release; ++k) {
    auto r = sc.rover_at(k);
    const auto b = sc.base_at(k);
    for (std::size_t i = 0; i < r.sats.size(); ++i) {
      const double cycles = (i % 2 ? -1.0 : 1.0) * static_cast<double>(1 + i % 3);
      const double code_error = i % 2 ? 1.2 : -1.0;
      for (auto& co : r.obs(r.sats[i])) {
        if (co.code == rinex::ObsCode("L1C")) co.obs.value += cycles;
        if (co.code.type() == 'C') co.obs.value += code_error;
      }
    }
    const bool held = eng.holding();
    const auto s = eng.process_pair(r, &b);
    if (s.status == FIXED) EXPECT_LT((s.position - sc.rover.pos).norm(), 0.03) << k;
    if (at_release) after_release = s.position;
    if (held && !eng.holding()) at_release = s.position;
  }
  ASSERT_TRUE(at_release && after_release);
  EXPECT_LT((*after_release - *at_release).norm(), 2.5);  // the code restart moves 5 m here
}

TEST(PPKEngine, HeldIntegersStandForTheSearchUntilTheSetChanges) {
  // Held integers that cover every pair are checked without a new search: those epochs report
  // the ratio of the search that found them, and the search runs again every kHeldSearchEvery
  // epochs and at once when a satellite rises (its pairs are fixed in that epoch).
  Scene sc;
  EngineConfig cfg;
  apply_ratio_rule(cfg, false);
  PPKEngine eng(sc.nav, sc.base.pos, cfg);
  const rinex::SatId riser = sc.rover_at(0).sats.back().sat;
  const int rise = kHeldSearchEvery + 3;
  std::vector<SolutionEpoch> out;
  for (int k = 0; k <= rise; ++k) {
    const auto full = sc.rover_at(k), b = sc.base_at(k);
    const auto r = k < rise ? without(full, riser) : full;
    out.push_back(eng.process_pair(r, &b));
    ASSERT_EQ(out.back().status, FIXED) << k;
    EXPECT_LT((out.back().position - sc.rover.pos).norm(), 5e-3) << k;
    EXPECT_TRUE(eng.holding());
  }
  for (int k = 1; k < kHeldSearchEvery; ++k) {
    EXPECT_EQ(out[static_cast<std::size_t>(k)].ratio, out[0].ratio) << k;
    EXPECT_EQ(out[static_cast<std::size_t>(k)].nfixed, out[0].nfixed) << k;
  }
  EXPECT_NE(out[static_cast<std::size_t>(kHeldSearchEvery)].ratio, out[0].ratio);
  EXPECT_GT(out.back().nfixed, out[static_cast<std::size_t>(rise - 1)].nfixed);
}

TEST(PPKEngine, ExcludedSystemsStayFloat) {
  Scene sc;
  EngineConfig cfg;
  cfg.exclude_from_fix = "G";
  PPKEngine eng(sc.nav, sc.base.pos, cfg);
  const auto r = sc.rover_at(0), b = sc.base_at(0);
  const auto s = eng.process_pair(r, &b);
  EXPECT_EQ(s.status, FLOAT);
  EXPECT_EQ(s.ratio, 0.0);
  EXPECT_TRUE(eng.ratio_history().empty());  // no fixable pair: nothing enters the history
}

TEST(PPKEngine, DynamicRatioRule) {
  Scene sc;
  EngineConfig cfg;
  cfg.ratio_dynamic = true;
  PPKEngine eng(sc.nav, sc.base.pos, cfg);
  for (double r : {1.0, 2.0, 2.5, 6.0}) eng._push_ratio(r);
  EXPECT_DOUBLE_EQ(eng._required_ratio(), 1.5);  // fewer than 5 in the history
  for (double r : {2.9, 4.0, 5.0, 7.0, 8.0, 9.0}) eng._push_ratio(r);
  EXPECT_DOUBLE_EQ(eng._required_ratio(), 1.5 * 1.4);  // 4 of 10 below 3.0
  for (int k = 0; k < 30; ++k) eng._push_ratio(10.0);
  EXPECT_EQ(eng.ratio_history().size(), 25u);
  EXPECT_DOUBLE_EQ(eng._required_ratio(), 1.5);
  cfg.ratio_dynamic = false;
  PPKEngine plain(sc.nav, sc.base.pos, cfg);
  for (int k = 0; k < 10; ++k) plain._push_ratio(1.0);
  EXPECT_DOUBLE_EQ(plain._required_ratio(), 1.5);
}

}  // namespace
}  // namespace corvane::ppk
