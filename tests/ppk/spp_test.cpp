// Single point positioning on synthetic epochs made from broadcast-like orbits, and code selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/LU>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"
#include "ppk/spp.h"

namespace corvane::ppk {
namespace {

using core::DEG2RAD;
using core::GPSTime;
using core::Vec3;
using rinex::EpochObs;
using rinex::KeplerEphemeris;
using rinex::NavData;
using rinex::ObsValue;
using rinex::SatId;

// Clock and orbit reference time of all the synthetic records, and the origin of the scenario's
// observation time.
const GPSTime kT0(2320, 116400.0);

KeplerEphemeris orbit(SatId sat, double omega0, double m0) {
  KeplerEphemeris e;
  e.sat = sat;
  e.toc = kT0;
  e.toe_gps = kT0;
  e.toe = kT0.tow();
  e.week = kT0.week();
  e.sqrt_a = sat.system() == 'E' ? 5440.6 : 5153.7;
  e.e = 0.005;
  e.i0 = (sat.system() == 'E' ? 56.0 : 55.0) * DEG2RAD;
  e.omega0 = omega0;
  e.omega = 0.4;
  e.m0 = m0;
  // Clock offsets differ by satellite, from -3e-5 to 3e-5 s, so a missing or wrongly signed
  // correction cannot hide in the receiver clock. PRN 1 gets -2e-5 s, about 6 km of range. The
  // group delays below vary in the same way between -2 and 2 ns.
  e.af0 = 1e-5 * (sat.prn() % 7 - 3);
  e.tgd = 1e-9 * (sat.prn() % 5 - 2);
  return e;
}

struct Scenario {
  NavData nav;
  Vec3 truth;
  // Ten minutes after the reference time, so the orbits must really be propagated.
  GPSTime t = kT0.add_seconds(600.0);
  std::vector<SatId> visible;  // above 12 degrees
};

// Satellites in 6 planes of 5 for each system, kept when visible from the receiver.
Scenario make_scenario(const std::string& systems) {
  Scenario s;
  s.truth = core::geodetic_to_ecef(35.13 * DEG2RAD, 136.98 * DEG2RAD, 104.0);
  s.nav.iono_alpha = {1.1176e-8, 7.4506e-9, -5.9605e-8, -5.9605e-8};
  s.nav.iono_beta = {90112.0, 0.0, -196608.0, -65536.0};
  for (char sys : systems) {
    int prn = 1;
    for (int p = 0; p < 6; ++p)
      for (int k = 0; k < 5; ++k) {
        // Builds a RINEX-style name with its terminator: PRN 7 of G becomes "G07". The 30
        // satellites of a system fit the two digits.
        char id[4] = {sys, static_cast<char>('0' + prn / 10), static_cast<char>('0' + prn % 10), 0};
        ++prn;
        // Planes are 60 degrees apart and satellites 72 degrees apart within a plane. The 0.3 rad
        // turn keeps Galileo's planes from coinciding with those of GPS.
        const KeplerEphemeris e = orbit(id, p * core::PI / 3.0 + (sys == 'E' ? 0.3 : 0.0),
                                        k * 2.0 * core::PI / 5 + p * 0.4);
        const Vec3 pos = kepler_position(e, s.t).pos;
        // The 12 degree cut leaves a margin over the 10 degree mask that the tests pass to the
        // solver. Satellites below it get no record at all, so they are also unknown to the
        // solver.
        if (core::elevation_azimuth(s.truth, pos).first < 12.0 * DEG2RAD) continue;
        s.nav.kepler[e.sat].push_back(e);
        s.visible.push_back(e.sat);
      }
  }
  return s;
}

// The pseudorange the solver's own model predicts for a receiver at `rx` with clock `clk` (m).
double model_range(const Scenario& s, SatId sat, const Vec3& rx, double clk) {
  const core::Geodetic g = core::ecef_to_geodetic(rx);
  double P = 2.2e7;
  // Range and transmit time depend on each other, so the range is found by repetition from a
  // nominal 22000 km. It settles fast: a 3 km error shifts the transmit time by 10 microseconds,
  // in which a satellite moves only some centimetres.
  for (int i = 0; i < 10; ++i) {
    // The result is dereferenced unchecked, so `sat` must have a usable record in the scenario.
    const SatState st = *transmit_state(s.nav, sat, s.t, P, &rx);
    const auto [el, az] = core::elevation_azimuth(rx, st.pos);
    const double iono =
        iono_klobuchar(s.nav.iono_alpha, s.nav.iono_beta, s.t, g.lat, g.lon, el, az) *
        _iono_scale(sat.system(), "C1C");
    const double tgd = s.nav.select_kepler(sat, s.t)->tgd;
    // A satellite clock running ahead shortens the pseudorange, hence the minus sign; the group
    // delay is first taken off that clock.
    P = (st.pos - rx).norm() + clk - core::CLIGHT * (st.clock - tgd) +
        tropo_saastamoinen(el, g.height) + iono;
  }
  return P;
}

EpochObs make_epoch(const Scenario& s, const std::vector<SatId>& sats, const char* code = "C1C") {
  EpochObs ep;
  ep.time = s.t;
  for (SatId sat : sats) {
    const double clk = sat.system() == 'G' ? 3000.0 : 3012.5;  // inter-system bias
    ep.begin_sat(sat);
    // A phase placed before the code makes sure the solver looks for a code and does not take the
    // first observation.
    ep.add("L1C", ObsValue{1.2e8, 0, 7});
    ep.add(code, ObsValue{model_range(s, sat, s.truth, clk), 0, 7});
  }
  return ep;
}

TEST(Spp, SelectCode) {
  using rinex::CodedObs;
  auto obs = [](std::initializer_list<const char*> codes) {
    std::vector<CodedObs> v;
    for (const char* c : codes) v.push_back(CodedObs{c, ObsValue{2e7, 0, 0}});
    return v;
  };
  struct Case {
    char sys;
    std::vector<CodedObs> obs;
    const char* want;  // nullptr: absent
  };
  // Preference order beats observation order: C1C wins although listed last. The fallback to the
  // first code beginning with C applies only when no preferred one is present, and phase, Doppler
  // and signal strength never qualify.
  const Case cases[] = {
      {'G', obs({"L1C", "C2W", "C1W", "C1C"}), "C1C"},
      {'G', obs({"L1C", "C2W", "C1W"}), "C1W"},
      {'G', obs({"L5X", "C5X"}), "C5X"},  // no preferred code: first code beginning with C
      {'G', obs({"L1", "P2", "C5X"}), "P2"},
      {'G', obs({"L1C", "D1C", "S1C"}), nullptr},
      {'C', obs({"C1I", "C2I", "C7I"}), "C2I"},
      {'E', obs({"C5Q", "C1X"}), "C1X"},
      {'I', obs({"C9A", "C5A"}), "C5A"},
      {'X', obs({"C2X", "C1"}), "C1"},
  };
  for (const auto& c : cases) {
    const auto got = select_code(c.sys, c.obs);
    if (!c.want) {
      EXPECT_FALSE(got) << c.sys;
    } else {
      ASSERT_TRUE(got) << c.sys << " " << c.want;
      EXPECT_EQ(got->view(), c.want);
    }
  }
  EXPECT_EQ(_code_pref('G').size(), 9u);
  EXPECT_EQ(_code_pref('Z').size(), 2u);
}

// Single-frequency codes: the broadcast ionosphere is scaled to the band and the group delay of
// the code is taken from the record.
TEST(Spp, GroupDelayAndIonosphereScale) {
  NavData nav;
  for (const char* id : {"G01", "E01", "E02", "C01", "J01"}) {
    KeplerEphemeris e = orbit(id, 0.0, 0.0);
    e.tgd = 4e-9;
    e.tgd2 = 3e-9;
    // The data source matters for Galileo: on C1C, E01 must use tgd2 (3e-9) and E02 tgd (4e-9).
    e.data_sources = id[2] == '1' ? 517 : 258;  // E01 I/NAV, E02 F/NAV
    nav.kepler[e.sat].push_back(e);
  }
  // Squared frequency ratios, since ionospheric delay grows with the inverse square of frequency.
  // They are about 1.647, 1.793 and 1.703, so the G01 delay on C2W is 4e-9 x 1.647 = 6.59e-9 s.
  const double g12 = std::pow(core::FREQ_G1 / core::FREQ_G2, 2);
  const double g15 = std::pow(core::FREQ_G1 / core::FREQ_E5A, 2);
  const double g17 = std::pow(core::FREQ_G1 / core::carrier_frequency('E', 7, 0), 2);
  struct Case {
    const char* sat;
    const char* code;
    double tgd;
  };
  // BeiDou delays are taken from the record unscaled, tgd for C2I and tgd2 for C7I. Codes without
  // a matching delay, GLONASS, and a satellite with no record (G02) give zero rather than an
  // error.
  const Case cases[] = {
      {"G01", "C1C", 4e-9},       {"G01", "C1W", 4e-9},       {"G01", "C2W", 4e-9 * g12},
      {"G01", "C5Q", 0.0},        {"J01", "C1C", 4e-9},       {"E01", "C1C", 3e-9},
      {"E01", "C5Q", 4e-9 * g15}, {"E01", "C7Q", 3e-9 * g17}, {"E02", "C1C", 4e-9},
      {"E02", "C1X", 4e-9},       {"C01", "C2I", 4e-9},       {"C01", "C6I", 0.0},
      {"C01", "C7I", 3e-9},       {"C01", "C1I", 4e-9},       {"C01", "C1P", 0.0},
      {"R01", "C1C", 0.0},        {"G02", "C1C", 0.0}};
  for (const auto& c : cases)
    EXPECT_NEAR(_group_delay(nav, c.sat, kT0, c.code), c.tgd, 1e-20) << c.sat << " " << c.code;
  EXPECT_EQ(_iono_scale('G', "C1C"), 1.0);
  EXPECT_NEAR(_iono_scale('G', "C2W"), g12, 1e-12);
  EXPECT_NEAR(_iono_scale('C', "C2I"), std::pow(core::FREQ_G1 / core::FREQ_B1I, 2), 1e-12);
  // GLONASS is scaled at its base frequency, so no channel number is needed; the factor is about
  // 0.967, below one because the band lies above L1.
  EXPECT_NEAR(_iono_scale('R', "C1C"), std::pow(core::FREQ_G1 / core::FREQ_R1_BASE, 2), 1e-12);
}

TEST(Spp, RecoversPositionAndClocksOfTwoSystems) {
  Scenario s = make_scenario("GE");
  ASSERT_GE(s.visible.size(), 10u);
  const EpochObs ep = make_epoch(s, s.visible);
  const SppSolution sol = solve_spp(ep, s.nav, std::nullopt, 10.0 * DEG2RAD, "GE");
  ASSERT_TRUE(sol.valid);
  EXPECT_EQ(sol.time, s.t);
  EXPECT_LT((sol.position - s.truth).norm(), 1e-3);
  EXPECT_NEAR(sol.clock.at('G'), 3000.0, 1e-3);
  // Each system has its own full clock, not an offset from GPS, so the 12.5 m bias appears as the
  // difference of the two.
  EXPECT_NEAR(sol.clock.at('E'), 3012.5, 1e-3);
  EXPECT_LT(sol.sigma, 1e-3);
  // The satellites used are the epoch's, in its order, minus those below the mask.
  std::vector<SatId> want;
  for (SatId sat : s.visible) {
    // Leaving out the 3000 m clock shifts the transmit time by 10 microseconds, far too little to
    // carry a satellite across the mask.
    const Vec3 pos = transmit_state(s.nav, sat, s.t, model_range(s, sat, s.truth, 0.0))->pos;
    if (core::elevation_azimuth(s.truth, pos).first >= 10.0 * DEG2RAD) want.push_back(sat);
  }
  EXPECT_EQ(sol.used, want);
  EXPECT_EQ(sol.nsats, static_cast<int>(want.size()));
  // DOPs from the unweighted geometry at the truth.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(static_cast<int>(want.size()), 5);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A nominal range is enough here, because a few milliseconds of satellite motion hardly turn
    // the line of sight compared with the 1e-3 tolerance.
    const Vec3 u = (s.truth - transmit_state(s.nav, want[i], s.t, 2.2e7)->pos).normalized();
    H.block<1, 3>(static_cast<int>(i), 0) = u.transpose();
    H(static_cast<int>(i), want[i].system() == 'G' ? 3 : 4) = 1.0;
  }
  const Eigen::MatrixXd Q = (H.transpose() * H).inverse();
  const core::Geodetic g = core::ecef_to_geodetic(s.truth);
  const core::Mat3 R = core::enu_matrix(g.lat, g.lon);
  // The cofactors are turned from ECEF to east, north, up, so the first two diagonal terms give
  // HDOP and the third VDOP.
  const core::Mat3 Qe = R * Q.topLeftCorner<3, 3>() * R.transpose();
  EXPECT_NEAR(sol.hdop, std::sqrt(Qe(0, 0) + Qe(1, 1)), 1e-3);
  EXPECT_NEAR(sol.vdop, std::sqrt(Qe(2, 2)), 1e-3);
  EXPECT_NEAR(sol.pdop, std::hypot(sol.hdop, sol.vdop), 1e-12);
  // An initial position close by gives the same answer.
  const SppSolution again = solve_spp(ep, s.nav, s.truth + Vec3(50, -30, 20), 10.0 * DEG2RAD, "GE");
  EXPECT_LT((again.position - sol.position).norm(), 1e-4);
}

// Four GPS satellites suffice; with a second constellation a fifth is needed.
TEST(Spp, MinimumSatelliteCounts) {
  Scenario s = make_scenario("GE");
  std::vector<SatId> g, e;
  for (SatId sat : s.visible) (sat.system() == 'G' ? g : e).push_back(sat);
  ASSERT_GE(g.size(), 4u);
  ASSERT_GE(e.size(), 2u);
  // Three coordinates and one clock make four unknowns. Galileo is allowed but absent, so it adds
  // no clock.
  const std::vector<SatId> four_g(g.begin(), g.begin() + 4);
  EXPECT_TRUE(solve_spp(make_epoch(s, four_g), s.nav, std::nullopt, 0.0, "GE").valid);
  std::vector<SatId> three_g_one_e(g.begin(), g.begin() + 3);
  three_g_one_e.push_back(e[0]);
  // Four ranges against five unknowns: three coordinates and two clocks. The solution comes back
  // empty, with a zero position.
  const SppSolution bad = solve_spp(make_epoch(s, three_g_one_e), s.nav, std::nullopt, 0.0, "GE");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.position, Vec3::Zero());
  EXPECT_EQ(bad.nsats, 0);
  std::vector<SatId> four_g_one_e = four_g;
  four_g_one_e.push_back(e[0]);
  EXPECT_TRUE(solve_spp(make_epoch(s, four_g_one_e), s.nav, std::nullopt, 0.0, "GE").valid);
  // Constellations outside the text are left out.
  EXPECT_FALSE(solve_spp(make_epoch(s, four_g), s.nav, std::nullopt, 0.0, "E").valid);
}

TEST(Spp, IgnoresImplausibleRanges) {
  Scenario s = make_scenario("G");
  EpochObs ep = make_epoch(s, s.visible);
  // The names are kept because the checks below look for these satellites in the used list.
  const SatId first = ep.sats[0].sat, second = ep.sats[1].sat;
  // Exactly at the limits and beyond them: ignored.
  for (auto& co : ep.obs(ep.sats[0]))
    if (co.code == rinex::ObsCode("C1C")) co.obs.value = 1000000.0;
  for (auto& co : ep.obs(ep.sats[1]))
    if (co.code == rinex::ObsCode("C1C")) co.obs.value = 60000000.0;
  const SppSolution sol = solve_spp(ep, s.nav, std::nullopt, 10.0 * DEG2RAD, "G");
  ASSERT_TRUE(sol.valid);
  EXPECT_EQ(std::find(sol.used.begin(), sol.used.end(), first), sol.used.end());
  EXPECT_EQ(std::find(sol.used.begin(), sol.used.end(), second), sol.used.end());
  EXPECT_LT((sol.position - s.truth).norm(), 1e-3);
}

// A gross range error: the solution converges but fails the sigma test, keeps its position and
// carries no DOPs.
TEST(Spp, LargeResidualsAreNotValid) {
  Scenario s = make_scenario("G");
  EpochObs ep = make_epoch(s, s.visible);
  int i = 0;
  for (const auto& so : ep.sats) {
    // The errors alternate in sign because a common offset would go into the receiver clock and
    // leave no residuals.
    for (auto& co : ep.obs(so))
      if (co.code == rinex::ObsCode("C1C")) co.obs.value += (i % 2 ? 150.0 : -150.0);
    ++i;
  }
  const SppSolution sol = solve_spp(ep, s.nav, std::nullopt, 10.0 * DEG2RAD, "G");
  EXPECT_FALSE(sol.valid);
  EXPECT_GE(sol.sigma, 30.0);
  // Farther than 6000 km from the Earth's centre, so a computed position was kept, unlike the zero
  // returned for too few satellites.
  EXPECT_GT(sol.position.norm(), 6.0e6);
  EXPECT_GT(sol.nsats, 0);
  EXPECT_EQ(sol.pdop, 0.0);
  EXPECT_EQ(sol.hdop, 0.0);
}

TEST(Spp, EmptyOrUnknownInputsNeverThrow) {
  Scenario s = make_scenario("G");
  EpochObs empty;
  EXPECT_FALSE(solve_spp(empty, s.nav).valid);
  EXPECT_FALSE(solve_spp(make_epoch(s, s.visible), NavData{}).valid);
  EpochObs nan_ep = make_epoch(s, s.visible);
  // NaN compares false with both range limits, so a check that only rejects values too small or
  // too large would let it through.
  for (auto& co : nan_ep.values) co.obs.value = std::nan("");
  EXPECT_FALSE(solve_spp(nan_ep, s.nav).valid);
}

}  // namespace
}  // namespace corvane::ppk
