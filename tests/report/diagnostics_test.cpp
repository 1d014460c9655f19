/*
 * Checks how rover observations, solutions and navigation data are condensed into the record
 * behind the report's charts. Most tests build a few epochs with epoch() and solutions with
 * solved(), pass them to collect_diagnostics and compare the series, the satellite totals and the
 * sky samples. Tests that need satellite positions take a simulated constellation; the others pass
 * empty navigation data, as strengths, slips and counts do not depend on it. Strength selection
 * and completeness are also tested directly through their helpers.
 */
#include "report/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"
#include "ppk/engine_sim.h"

namespace corvane::report {
namespace {

using core::GPSTime;
using core::Vec3;
namespace sim = ppk::sim;

SolutionSample solved(const GPSTime& t, std::string_view status = "fixed",
                      const Vec3& pos = sim::BASE) {
  SolutionSample s;
  s.time = t;
  s.position = pos;
  s.status = status;
  s.pdop = 1.5;
  s.hdop = 0.8;
  s.vdop = 1.2;
  s.ratio = 4.0;
  // East 3 cm and north 4 cm give a horizontal sigma of exactly 5 cm, which the tests can compare
  // without rounding trouble.
  s.std_enu = Vec3(0.03, 0.04, 0.05);
  return s;
}

// An epoch holding the given satellites, each with one code and one strength observable.
rinex::EpochObs epoch(const GPSTime& t, std::initializer_list<const char*> sats,
                      double snr = 45.0) {
  rinex::EpochObs ep;
  ep.time = t;
  for (const char* s : sats) {
    // Opens the satellite that the following add calls belong to, so it has to come before them.
    ep.begin_sat(rinex::SatId(s));
    // The three numbers are the value, the loss-of-lock flags and the strength digit, as the slip
    // and strength tests below use them.
    ep.add("C1C", {2.2e7, 0, 0});
    ep.add("S1C", {snr, 0, 0});
  }
  return ep;
}

TEST(Diagnostics, NoSolutionsGiveAnEmptyRecordWithAllSevenSystemLists) {
  const rinex::NavData nav;
  const auto d = collect_diagnostics({}, {}, nav, sim::BASE);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.nsat_by_sys.size(), 7u);
  EXPECT_TRUE(d.sat_list().empty());
}

TEST(Diagnostics, SolutionWithoutRoverEpochKeepsItsSolutionFigures) {
  const rinex::NavData nav;
  const std::vector<rinex::EpochObs> rover = {epoch(sim::T0, {"G01", "E05"})};
  // The second solution is 1.0004 s after the only rover epoch, so no observations match it. Its
  // counts and strengths become 0 while its own figures are kept.
  const std::vector<SolutionSample> sols = {solved(sim::T0), solved(sim::T0.add_seconds(1.0004))};
  const auto d = collect_diagnostics(rover, sols, nav, sim::BASE);
  ASSERT_EQ(d.t_rel.size(), 2u);
  EXPECT_EQ(d.nsat_total[0], 2);
  EXPECT_EQ(d.nsat_total[1], 0);
  EXPECT_EQ(d.snr_mean[1], 0.0);
  EXPECT_EQ(d.snr_min[1], 0.0);
  EXPECT_DOUBLE_EQ(d.pdop[1], 1.5);
  EXPECT_DOUBLE_EQ(d.ratio[1], 4.0);
  EXPECT_NEAR(d.sigma_h[1], 5.0, 1e-12);  // hypot(3, 4) cm
  EXPECT_NEAR(d.t_rel[1], 1.0004 / 60.0, 1e-9);
  EXPECT_EQ(d.status[1], "fixed");
}

TEST(Diagnostics, OnlySelectedSystemsAreCounted) {
  const rinex::NavData nav;
  const std::vector<rinex::EpochObs> rover = {
      epoch(sim::T0, {"G01", "R02", "E03", "C04", "J01", "I02", "S20"})};
  const auto d = collect_diagnostics(rover, std::vector{solved(sim::T0)}, nav, sim::BASE, "GREC");
  EXPECT_EQ(d.nsat_total[0], 4);
  // Systems left out of the selection still get an entry per epoch, with the value 0, so all the
  // lists stay the same length.
  for (char sys : {'J', 'I', 'S'}) {
    ASSERT_EQ(d.nsat_by_sys.at(sys).size(), 1u);
    EXPECT_EQ(d.nsat_by_sys.at(sys)[0], 0);
  }
  EXPECT_EQ(d.nsat_by_sys.at('C')[0], 1);
  EXPECT_EQ(d.sats.count("J01"), 0u);
  EXPECT_EQ(d.used_systems, (std::vector<char>{'G', 'R', 'E', 'C'}));
}

TEST(Diagnostics, StrengthFromSObservablesElseFromTheDigit) {
  struct Case {
    std::vector<rinex::CodedObs> obs;
    double expected;
  };
  // Without an S observable the best digit counts six times: 7 gives 42. Otherwise the strongest S
  // value wins, here 44.25, whatever the digit says. An S value of 0 counts as absent, so the
  // third case falls back to 4 x 6 = 24, and the last has neither and gives 0.
  const std::vector<Case> cases = {
      {{{"C1", {2e7, 0, 7}}, {"L1", {1e8, 0, 7}}, {"P2", {2e7, 0, 5}}}, 42.0},
      {{{"C1C", {2e7, 0, 3}}, {"S1C", {38.5, 0, 0}}, {"S2W", {44.25, 0, 0}}}, 44.25},
      {{{"C1C", {2e7, 0, 0}}, {"S1C", {0.0, 0, 0}}, {"L1C", {1e8, 0, 4}}}, 24.0},
      {{{"C1C", {2e7, 0, 0}}}, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_snr_of(c.obs), c.expected);
}

TEST(Diagnostics, LossOfLockOnTwoObservablesIsOneSlip) {
  const rinex::NavData nav;
  rinex::EpochObs ep;
  ep.time = sim::T0;
  ep.begin_sat("G07");
  ep.add("C1C", {2.2e7, 0, 0});
  ep.add("L1C", {1e8, 1, 0});
  // The value 3 has bit 0 set, as does the 1 on L1C. Both belong to one satellite in one epoch and
  // therefore count as a single slip.
  ep.add("L2W", {1e8, 3, 0});
  ep.begin_sat("G08");
  ep.add("L1C", {1e8, 2, 0});  // bit 1 only (half cycle): no slip
  const auto d = collect_diagnostics(std::vector{ep}, std::vector{solved(sim::T0)}, nav, sim::BASE);
  EXPECT_EQ(d.total_slips, 1);
  EXPECT_EQ(d.sats.at("G07").slips, 1);
  EXPECT_EQ(d.sats.at("G08").slips, 0);
  EXPECT_EQ(d.slip_t, std::vector<double>{0.0});
}

TEST(Diagnostics, SkySamplesFromTheSolutionOrTheBasePosition) {
  const rinex::NavData nav = sim::constellation();
  // The offset is 2000 km to the north, so elevations seen from here and from the base differ by
  // far more than the 1e-9 tolerance and show which position was used.
  const Vec3 far = sim::offset_enu(0, 0, 0) +
                   core::enu_to_ecef(Vec3(0, 2.0e6, 0), 39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD);
  const auto rover = sim::observe(nav, {sim::BASE}, sim::T0);
  ASSERT_GT(rover.nsats(), 4u);
  // A fixed solution is used as the receiver position. A solution with status none is ignored
  // although it has coordinates, and a zero position is ignored although its status is single;
  // both fall back to the base.
  for (const auto& [status, pos, expect_rx] : std::vector<std::tuple<std::string_view, Vec3, Vec3>>{
           {"fixed", far, far}, {"none", far, sim::BASE}, {"single", Vec3::Zero(), sim::BASE}}) {
    const auto d = collect_diagnostics(std::vector{rover},
                                       std::vector{solved(sim::T0, status, pos)}, nav, sim::BASE);
    const auto& first = rover.sats.front();
    const auto& st = d.sats.at(first.sat.str());
    const double pr = rover.find(first, "C1C")->value;
    const auto state = ppk::transmit_state(nav, first.sat, sim::T0, pr, &expect_rx);
    ASSERT_TRUE(state);
    const auto [el, az] = core::elevation_azimuth(expect_rx, state->pos);
    // A satellite at or below the horizon gives no sky sample, so samples must be empty before its
    // first element can be expected.
    if (el <= 0.0) {
      EXPECT_TRUE(st.samples.empty()) << status;
      continue;
    }
    ASSERT_EQ(st.samples.size(), 1u) << status;
    EXPECT_NEAR(st.samples[0].el, el * core::RAD2DEG, 1e-9) << status;
    EXPECT_NEAR(st.samples[0].az, az * core::RAD2DEG, 1e-9) << status;
    EXPECT_DOUBLE_EQ(st.el_max, st.samples[0].el);
  }
}

TEST(Diagnostics, SeriesAndSkyThinnedByStrideWhileTotalsUseEveryEpoch) {
  const rinex::NavData nav;
  // The stride keeps at most 500 points: 2000 / 500 = 4 and 180000 / 500 = 360, while 499 epochs
  // fit without thinning.
  for (const auto& [n, stride, kept] : std::vector<std::tuple<int, int, std::size_t>>{
           {2000, 4, 500}, {499, 1, 499}, {180000, 360, 500}}) {
    std::vector<rinex::EpochObs> rover;
    std::vector<SolutionSample> sols;
    rover.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      const GPSTime t = sim::T0.add_seconds(0.1 * k);
      rover.push_back(epoch(t, {"G01", "E02"}, 40.0 + (k % 2)));
      sols.push_back(solved(t));
    }
    const auto d = collect_diagnostics(rover, sols, nav, sim::BASE);
    EXPECT_EQ(d.series_stride, stride);
    EXPECT_EQ(d.t_rel.size(), kept);
    EXPECT_EQ(d.nsat_by_sys.at('G').size(), kept);
    EXPECT_EQ(d.sats.at("G01").epochs, n);
    // Strengths alternate between 40 and 41, so the mean is 40 plus the share of odd epochs: 249
    // of 499 for the middle case. A mean over the thinned epochs of an even stride would see only
    // 40.
    EXPECT_NEAR(d.mean_snr_overall, 40.0 + (n / 2) / static_cast<double>(n), 1e-9);
    // n epochs span n - 1 steps: 2000 epochs at 0.1 s last 199.9 s.
    EXPECT_NEAR(d.duration_min, 0.1 * (n - 1) / 60.0, 1e-9);
    EXPECT_NEAR(*d.interval_s, 0.1, 1e-6);
  }
}

TEST(Diagnostics, SkyEpochsFollowTheStride) {
  const rinex::NavData nav = sim::constellation();
  const auto base_ep = sim::observe(nav, {sim::BASE}, sim::T0);
  std::vector<rinex::EpochObs> rover;
  std::vector<SolutionSample> sols;
  for (int k = 0; k < 2000; ++k) {
    rover.push_back(base_ep);
    // The same observations are repeated over only 20 s, so the satellites hardly move and one
    // above the horizon stays there for all 500 kept epochs.
    rover.back().time = sim::T0.add_seconds(k * 0.01);
    sols.push_back(solved(rover.back().time));
  }
  const auto d = collect_diagnostics(rover, sols, nav, sim::BASE);
  for (const auto* st : d.sat_list()) EXPECT_LE(st->samples.size(), 500u);
  EXPECT_EQ(d.sat_list().front()->samples.size(), 500u);
}

TEST(Diagnostics, CompletenessIntervalAndGaps) {
  std::vector<double> t;
  // The extra 4 s after k = 10 make one step of 5 s among steps of 1 s. The median step stays 1 s,
  // and the span of 24 s should hold 25 epochs, of which 21 are present.
  for (int k = 0; k <= 20; ++k) t.push_back(1000.0 + k + (k > 10 ? 4.0 : 0.0));
  Diagnostics d;
  _completeness(d, t);
  ASSERT_TRUE(d.interval_s);
  EXPECT_DOUBLE_EQ(*d.interval_s, 1.0);
  EXPECT_EQ(d.gap_count, 1);
  EXPECT_DOUBLE_EQ(d.max_gap_s, 5.0);
  ASSERT_TRUE(d.completeness_pct);
  EXPECT_NEAR(*d.completeness_pct, 100.0 * 21 / 25, 1e-9);

  Diagnostics two;
  // Two times give a single step, too few for an interval, so both optional figures stay unset
  // instead of reading 0.
  _completeness(two, std::vector<double>{1.0, 2.0});
  EXPECT_FALSE(two.interval_s);
  EXPECT_FALSE(two.completeness_pct);
  EXPECT_EQ(two.gap_count, 0);

  Diagnostics even;  // steps 1, 1, 2, 2: median 1.5
  _completeness(even, std::vector<double>{0, 1, 2, 4, 6});
  EXPECT_DOUBLE_EQ(*even.interval_s, 1.5);
}

TEST(Diagnostics, SatListOrderAndJsonRoundTrip) {
  const rinex::NavData nav;
  rinex::EpochObs ep = epoch(sim::T0, {"C19", "G12", "E03", "G02", "R24", "C05"});
  // Opening a satellite again drops its earlier observables. G02 is left with S2W alone, so its
  // strength counts for band 2 and no longer for band 1.
  ep.begin_sat("G02");  // replaced, still one
  ep.add("S2W", {33.0, 0, 0});
  const auto d = collect_diagnostics(std::vector{ep}, std::vector{solved(sim::T0)}, nav, sim::BASE);
  std::vector<std::string> order;
  for (const auto* s : d.sat_list()) order.push_back(s->sat);
  // Sorted by system in the order G, R, E, C and then by number, not alphabetically, which would
  // put C first.
  EXPECT_EQ(order, (std::vector<std::string>{"G02", "G12", "R24", "E03", "C05", "C19"}));

  // Bands per system: G1 (G12), G2 (G02 after its replacement), R1, E1, C1.
  ASSERT_EQ(d.snr_by_band.size(), 5u);
  EXPECT_EQ(d.snr_by_band[1].sys, 'G');
  EXPECT_EQ(d.snr_by_band[1].band, '2');
  EXPECT_DOUBLE_EQ(d.snr_by_band[1].mean(), 33.0);
  const auto back = diagnostics_from_json(to_json(d));
  EXPECT_EQ(to_json(back), to_json(d));
  // Exact equality on a double: the JSON has to carry enough digits to restore the same value.
  EXPECT_EQ(back.sats.at("G02").snr_sum, d.sats.at("G02").snr_sum);
}

}  // namespace
}  // namespace corvane::report
