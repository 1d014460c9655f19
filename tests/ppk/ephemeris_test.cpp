// Satellite states from broadcast records: Kepler orbits (BeiDou GEO case), GLONASS integration,
// SBAS propagation, record selection and the transmit-time iteration.
#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/ephemeris.h"

namespace corvane::ppk {
namespace {

using core::DEG2RAD;
using core::GPSTime;
using core::Vec3;
using rinex::GlonassEphemeris;
using rinex::KeplerEphemeris;
using rinex::NavData;

KeplerEphemeris gps_eph(const char* sat, GPSTime toe, double omega0, double m0) {
  KeplerEphemeris e;
  e.sat = sat;
  e.toc = toe;
  e.toe_gps = toe;
  e.toe = toe.tow();
  e.week = toe.week();
  e.sqrt_a = 5153.7;
  e.e = 0.012;
  e.i0 = 55.0 * DEG2RAD;
  e.omega0 = omega0;
  e.omega = 0.7;
  e.m0 = m0;
  e.omega_dot = -8e-9;
  e.delta_n = 4.5e-9;
  e.idot = 1e-10;
  e.cuc = 2e-6;
  e.cus = 5e-6;
  e.crc = 250.0;
  e.crs = -40.0;
  e.cic = 1e-7;
  e.cis = -5e-8;
  e.af0 = 1.5e-4;
  e.af1 = -2e-12;
  return e;
}

// Rotation from the Earth-fixed frame to a non-rotating one that coincides with it at t0.
Vec3 to_inertial(const Vec3& p, double dt_since_t0, double we) {
  const double th = we * dt_since_t0;
  return Vec3(std::cos(th) * p.x() - std::sin(th) * p.y(),
              std::sin(th) * p.x() + std::cos(th) * p.y(), p.z());
}

TEST(Ephemeris, RelativisticFactor) {
  EXPECT_NEAR(kFRel, -4.442807633e-10, 1e-18);
}

TEST(Ephemeris, BeidouGeostationarySatellites) {
  const std::pair<const char*, bool> cases[] = {{"C01", true},  {"C03", true},  {"C05", true},
                                                {"C06", false}, {"C58", false}, {"C59", true},
                                                {"C62", true},  {"G03", false}, {"E03", false}};
  for (auto [sat, geo] : cases) EXPECT_EQ(is_beidou_geo(sat), geo) << sat;
}

// Without orbit perturbation terms the broadcast orbit is a two-body orbit: in a non-rotating
// frame the second difference of positions equals -mu r / |r|^3.
TEST(Ephemeris, KeplerOrbitObeysTwoBodyMotion) {
  const std::pair<const char*, double> systems[] = {
      {"G05", core::GM_GPS}, {"E11", core::GM_GAL}, {"C30", core::GM_BDS}, {"J02", core::GM_GPS}};
  for (auto [sat, mu] : systems) {
    KeplerEphemeris e = gps_eph(sat, GPSTime(2320, 86400.0), 1.0, 0.3);
    e.omega_dot = e.delta_n = e.idot = e.cuc = e.cus = e.crc = e.crs = e.cic = e.cis = 0.0;
    const double we = sat[0] == 'C' ? core::OMEGA_E_BDS : core::OMEGA_E_GPS;
    const GPSTime t = e.toc.add_seconds(3000.0);
    const double h = 1.0;
    const Vec3 pm = to_inertial(kepler_position(e, t.add_seconds(-h)).pos, -h, we);
    const Vec3 p0 = kepler_position(e, t).pos;
    const Vec3 pp = to_inertial(kepler_position(e, t.add_seconds(h)).pos, h, we);
    const Vec3 acc = (pp - 2.0 * p0 + pm) / (h * h);
    const Vec3 want = -mu * p0 / std::pow(p0.norm(), 3);
    EXPECT_LT((acc - want).norm(), 1e-6 * want.norm()) << sat;
    EXPECT_NEAR(p0.norm(), 5153.7 * 5153.7, 0.013 * 5153.7 * 5153.7 + 1.0) << sat;
  }
}

TEST(Ephemeris, KeplerClockWithRelativity) {
  const KeplerEphemeris e = gps_eph("G07", GPSTime(2320, 86400.0), 1.0, 0.3);
  const GPSTime t = e.toc.add_seconds(600.0);
  // E from M by a fixed-point iteration run to the end, independent of the Newton solver.
  const double A = e.sqrt_a * e.sqrt_a;
  const double M = e.m0 + (std::sqrt(core::GM_GPS / (A * A * A)) + e.delta_n) * 600.0;
  double E = M;
  for (int i = 0; i < 200; ++i) E = M + e.e * std::sin(E);
  const double want = e.af0 + e.af1 * 600.0 + kFRel * e.e * e.sqrt_a * std::sin(E);
  EXPECT_NEAR(kepler_position(e, t).clock, want, 1e-18);
}

// A BeiDou GEO record goes through its own rotation, the same elements on a non-GEO number do
// not; a GEO orbit evaluated an hour apart stays almost still in the Earth-fixed frame.
TEST(Ephemeris, BeidouGeoBranch) {
  KeplerEphemeris e = gps_eph("C03", GPSTime(2320, 86414.0), 1.0, 0.3);
  e.sqrt_a = 6493.3;  // geostationary radius
  e.e = 0.0003;
  e.i0 = 0.08;  // broadcast GEO elements are tilted; the -5 deg rotation brings them to the equator
  e.delta_n = e.omega_dot = e.idot = 0.0;
  e.toe = 86400.0;  // BeiDou seconds of week
  KeplerEphemeris meo = e;
  meo.sat = "C06";
  const GPSTime t = e.toc.add_seconds(100.0);
  const Vec3 geo = kepler_position(e, t).pos;
  EXPECT_GT((geo - kepler_position(meo, t).pos).norm(), 1000.0);
  EXPECT_NEAR(geo.norm(), 6493.3 * 6493.3, 20000.0);
  // Earth-fixed drift over an hour: small against the kilometres an inertial orbit would move.
  const Vec3 later = kepler_position(e, t.add_seconds(3600.0)).pos;
  EXPECT_LT((later - geo).norm(), 3.0e5);
}

TEST(Ephemeris, GlonassStepPlan) {
  struct Case {
    double dt;
    std::vector<double> steps;
  };
  const Case cases[] = {{150.0, {60.0, 60.0, 30.0}},
                        {-150.0, {-60.0, -60.0, -30.0}},
                        {120.0, {60.0, 60.0}},
                        {0.0, {}},
                        {0.5, {0.5}}};
  for (const auto& c : cases) {
    double buf[64];
    const int n = _glonass_steps(c.dt, buf, 64);
    EXPECT_EQ(std::vector<double>(buf, buf + n), c.steps) << c.dt;
  }
}

GlonassEphemeris glo_eph() {
  GlonassEphemeris g;
  g.sat = "R07";
  g.toc = GPSTime(2320, 87300.0);
  g.pos = Vec3(-14535000.0, 4520000.0, 20965000.0);
  g.vel = Vec3(-1350.0, -2580.0, -380.0);
  g.acc = Vec3(1.9e-6, -2.8e-6, -1.9e-6);
  g.clock_bias = 4.2e-5;
  g.gamma_n = 9.1e-13;
  return g;
}

TEST(Ephemeris, GlonassIntegration) {
  const GlonassEphemeris g = glo_eph();
  const SatState s0 = glonass_position(g, g.toc);
  EXPECT_EQ(s0.pos, g.pos);
  EXPECT_EQ(s0.clock, g.clock_bias);
  const SatState s = glonass_position(g, g.toc.add_seconds(-150.0));
  EXPECT_NEAR(s.clock, g.clock_bias - 150.0 * g.gamma_n, 1e-20);
  // About 150 s of flight at the record's speed, radius nearly kept.
  EXPECT_NEAR((s.pos - g.pos).norm(), 150.0 * g.vel.norm(), 0.02 * 150.0 * g.vel.norm());
  EXPECT_NEAR(s.pos.norm(), g.pos.norm(), 5000.0);
  // A point at rest where gravity (with J2) balances the centrifugal term stays at rest: checks
  // the signs of the rotating-frame terms.
  double r = 42164000.0;
  for (int i = 0; i < 50; ++i) {
    const double k = 1.5 * core::J2_GLO * core::GM_GLO * core::RE_GLO * core::RE_GLO;
    r = std::cbrt((core::GM_GLO + k / (r * r)) / (core::OMEGA_E_GLO * core::OMEGA_E_GLO));
  }
  GlonassEphemeris still;
  still.sat = "R01";
  still.toc = g.toc;
  still.pos = Vec3(r * std::cos(0.4), r * std::sin(0.4), 0.0);
  EXPECT_LT((glonass_position(still, g.toc.add_seconds(1800.0)).pos - still.pos).norm(), 1e-3);
}

TEST(Ephemeris, SbasPropagation) {
  GlonassEphemeris s;
  s.sat = "S29";
  s.toc = GPSTime(2320, 1000.0);
  s.pos = Vec3(1e7, 2e7, 3e7);
  s.vel = Vec3(1.0, -2.0, 0.5);
  s.acc = Vec3(1e-3, 0.0, -2e-3);
  s.clock_bias = 1e-8;
  s.gamma_n = 1e-12;
  const SatState st = sbas_position(s, s.toc.add_seconds(10.0));
  EXPECT_NEAR((st.pos - Vec3(1e7 + 10.05, 2e7 - 20.0, 3e7 + 5.0 - 0.1)).norm(), 0.0, 1e-7);
  EXPECT_NEAR(st.clock, 1e-8 + 1e-11, 1e-22);
}

TEST(Ephemeris, SatelliteStateSelectsByConstellation) {
  NavData nav;
  const GPSTime t0(2320, 86400.0);
  nav.kepler["G07"].push_back(gps_eph("G07", t0, 1.0, 0.3));
  GlonassEphemeris g = glo_eph();
  nav.glonass["R07"].push_back(g);
  GlonassEphemeris s = g;
  s.sat = "S29";
  nav.glonass["S29"].push_back(s);
  const GPSTime t = t0.add_seconds(900.0);
  ASSERT_TRUE(satellite_state(nav, "G07", t));
  EXPECT_EQ(satellite_state(nav, "G07", t)->pos, kepler_position(nav.kepler["G07"][0], t).pos);
  EXPECT_EQ(satellite_state(nav, "R07", g.toc.add_seconds(30))->pos,
            glonass_position(g, g.toc.add_seconds(30)).pos);
  EXPECT_EQ(satellite_state(nav, "S29", g.toc.add_seconds(30))->pos,
            sbas_position(s, g.toc.add_seconds(30)).pos);
  EXPECT_FALSE(satellite_state(nav, "G08", t));
  EXPECT_FALSE(satellite_state(nav, "G07", t0.add_seconds(9000.0)));  // beyond max age
  EXPECT_FALSE(transmit_state(nav, "E01", t, 2.2e7));
}

TEST(Ephemeris, TransmitStateRotatesIntoReceptionFrame) {
  NavData nav;
  const GPSTime t0(2320, 86400.0);
  nav.kepler["G07"].push_back(gps_eph("G07", t0, 1.0, 0.3));
  const GPSTime trx = t0.add_seconds(1200.0);
  const double P = 2.25e7;
  const auto st = transmit_state(nav, "G07", trx, P);
  ASSERT_TRUE(st);
  const double tau = P / core::CLIGHT;
  const SatState first = *satellite_state(nav, "G07", trx.add_seconds(-tau));
  const SatState second = *satellite_state(nav, "G07", trx.add_seconds(-tau - first.clock));
  const double th = core::OMEGA_E_GPS * (tau + second.clock);
  const Vec3 want(std::cos(th) * second.pos.x() + std::sin(th) * second.pos.y(),
                  -std::sin(th) * second.pos.x() + std::cos(th) * second.pos.y(), second.pos.z());
  EXPECT_LT((st->pos - want).norm(), 1e-6);
  EXPECT_EQ(st->clock, second.clock);
  // The rotation over ~75 ms moves the satellite by tens of metres.
  EXPECT_GT((st->pos - second.pos).norm(), 20.0);
}

// With a receiver position the rotation covers the geometric flight time only: a receiver clock
// offset inside the pseudorange moves the transmit time but not the angle.
TEST(Ephemeris, TransmitStateRotatesOverGeometricFlightTime) {
  NavData nav;
  const GPSTime t0(2320, 86400.0);
  nav.kepler["G07"].push_back(gps_eph("G07", t0, 1.0, 0.3));
  const GPSTime trx = t0.add_seconds(1200.0);
  const Vec3 rx = core::geodetic_to_ecef(35.0 * DEG2RAD, 137.0 * DEG2RAD, 100.0);
  // A receiver clock 1 ms ahead: 300 km of the pseudorange are no flight time.
  const double clock_m = 1e-3 * core::CLIGHT;
  double P = 2.2e7;
  for (int i = 0; i < 5; ++i) {
    const SatState st = *transmit_state(nav, "G07", trx.add_seconds(-1e-3), P, &rx);
    P = (st.pos - rx).norm() - core::CLIGHT * st.clock + clock_m;
  }
  const auto st = transmit_state(nav, "G07", trx, P, &rx);
  ASSERT_TRUE(st);
  const double tau = P / core::CLIGHT;
  const SatState first = *satellite_state(nav, "G07", trx.add_seconds(-tau));
  const SatState second = *satellite_state(nav, "G07", trx.add_seconds(-tau - first.clock));
  const double flight = (st->pos - rx).norm() / core::CLIGHT;
  const double th = core::OMEGA_E_GPS * flight;
  const Vec3 want(std::cos(th) * second.pos.x() + std::sin(th) * second.pos.y(),
                  -std::sin(th) * second.pos.x() + std::cos(th) * second.pos.y(), second.pos.z());
  EXPECT_LT((st->pos - want).norm(), 1e-6);
  EXPECT_EQ(st->clock, second.clock);
  // The pseudorange alone would turn the satellite by the clock's share too: about 1.9 m here.
  const auto from_range = transmit_state(nav, "G07", trx, P);
  EXPECT_GT((from_range->pos - st->pos).norm(), 1.0);
  // A receiver position at the Earth's centre is no position: the pseudorange decides.
  const Vec3 centre = Vec3::Zero();
  EXPECT_EQ(transmit_state(nav, "G07", trx, P, &centre)->pos, from_range->pos);
}

// When the clock-corrected second evaluation finds no record, the first evaluation is kept.
TEST(Ephemeris, TransmitStateKeepsFirstEvaluation) {
  NavData nav;
  const GPSTime t0(2320, 86400.0);
  KeplerEphemeris e = gps_eph("G07", t0, 1.0, 0.3);
  e.af0 = -0.5;  // a huge (test-only) clock offset pushes the second time past the age limit
  e.af1 = 0.0;
  nav.kepler["G07"].push_back(e);
  const double P = 2.2e7;
  const double tau = P / core::CLIGHT;
  const GPSTime trx = t0.add_seconds(7500.0 - 0.01 + tau);
  const auto st = transmit_state(nav, "G07", trx, P);
  ASSERT_TRUE(st);
  const SatState first = kepler_position(e, trx.add_seconds(-tau));
  EXPECT_EQ(st->clock, first.clock);
  const double th = core::OMEGA_E_GPS * (tau + first.clock);
  EXPECT_NEAR(st->pos.z(), first.pos.z(), 1e-6);
  EXPECT_NEAR(st->pos.x(), std::cos(th) * first.pos.x() + std::sin(th) * first.pos.y(), 1e-6);
}

}  // namespace
}  // namespace corvane::ppk
