#include "ppk/events.h"

#include <cmath>

#include "support/test_support.h"

namespace corvane::ppk {
namespace {

using core::GPSTime;
using core::Vec3;

const Vec3 kOrigin = core::geodetic_to_ecef(39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD, 1000.0);

// The truth: 5 m/s east and 1 m/s north from kOrigin, starting at week 2320, tow 1000.
Vec3 truth(double t) {
  return kOrigin +
         core::enu_to_ecef(Vec3(5.0 * t, 1.0 * t, 0.0), 39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD);
}

SolutionEpoch epoch(double t, SolutionStatus status, double sd = 0.01, int week = 2320,
                    double tow0 = 1000.0) {
  SolutionEpoch s;
  s.time = GPSTime::from_week_tow(week, tow0 + t);
  s.position = truth(t);
  s.status = status;
  s.std_enu = Vec3(sd, 2 * sd, 3 * sd);
  return s;
}

mark::TriggerEvent trigger(int seq, double t, Vec3 nev = Vec3::Zero(), int week = 2320,
                           double tow0 = 1000.0) {
  mark::TriggerEvent e;
  e.seq = seq;
  e.time = GPSTime::from_week_tow(week, tow0 + t);
  e.offset_nev_m = nev;
  return e;
}

double dist_to(const EventSolution& e, const Vec3& p) {
  const Vec3 q = core::geodetic_to_ecef(e.lat * core::DEG2RAD, e.lon * core::DEG2RAD, e.height_ell);
  return (q - p).norm();
}

TEST(SolveEvents, InterpolationStatusAndGapRules) {
  // Track: 0 fixed, 1 fixed, 2 float, 3 single, (4 none), 5 fixed, 9 fixed, 14 fixed.
  const std::vector<SolutionEpoch> track = {
      epoch(0, FIXED), epoch(1, FIXED, 0.02), epoch(2, FLOAT), epoch(3, SINGLE),
      epoch(4, NONE),  epoch(5, FIXED),       epoch(9, FIXED), epoch(14, FIXED)};
  struct Case {
    double t;
    SolutionStatus status;
    double gap;
    double pos_time;  // truth time of the expected antenna position
  };
  const Case cases[] = {
      {1.0, FIXED, 0.0, 1.0},    // exactly on an epoch: that epoch alone
      {0.25, FIXED, 1.0, 0.25},  // between two fixed
      {1.5, FLOAT, 1.0, 1.5},    // fixed and float
      {2.5, SINGLE, 1.0, 2.5},   // float and single
      {3.5, SINGLE, 2.0, 3.5},   // the none epoch at 4 is not part of the track
      {4.2, SINGLE, 2.0, 4.2},
      {7.0, FLOAT, 4.0, 7.0},    // exactly 4 s apart: still interpolated, across missing
                                 // epochs at best float
      {10.0, NONE, 5.0, 9.0},    // 5 s apart: outside the track, left epoch's position
      {-0.4, FLOAT, 1.0, -0.4},  // within half an interval before the first: carried, at best float
      {-0.6, NONE, 0.0, 0.0},    // further out: outside the track
      {-4.0, NONE, 0.0, 0.0},
      {14.3, NONE, 0.0, 14.0},  // after the last, but its segment (5 s) is not bridged
      {18.0, NONE, 0.0, 14.0},
      {1.0004, FIXED, 0.0, 1.0},  // within a millisecond of an epoch: that epoch alone
      {1.9996, FLOAT, 0.0, 2.0},
  };
  std::vector<mark::TriggerEvent> trig;
  for (std::size_t k = 0; k < std::size(cases); ++k)
    trig.push_back(trigger(static_cast<int>(k) + 1, cases[k].t));
  const auto ev = solve_events(track, trig);
  ASSERT_EQ(ev.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(ev[k].seq, static_cast<int>(k) + 1);
    EXPECT_EQ(ev[k].status, c.status) << "t=" << c.t;
    EXPECT_NEAR(ev[k].interpolation_gap, c.gap, 1e-6) << "t=" << c.t;
    EXPECT_LT(dist_to(ev[k], truth(c.pos_time)), 1e-4) << "t=" << c.t;
    EXPECT_NEAR(ev[k].time_tow, 1000.0 + c.t, 1e-9);
    EXPECT_FALSE(ev[k].height_ortho.has_value());
    // Unsolved here means outside the solved track: no epoch to interpolate from.
    EXPECT_EQ(ev[k].outside_track, c.status == NONE) << "t=" << c.t;
  }
  // Across the missing epochs the sigma grows by what a change of speed could do mid-gap.
  EXPECT_GT(ev[6].sigma_v, 0.03 + 0.5 * 0.5 * 2.0 * 2.0 - 1e-9);
  // Standard deviations interpolate linearly: halfway between sd 0.01 and 0.02.
  EXPECT_NEAR(ev[1].sigma_e, 0.0125, 1e-12);
  EXPECT_NEAR(ev[1].sigma_n, 0.025, 1e-12);
  EXPECT_NEAR(ev[1].sigma_h, std::hypot(0.0125, 0.025), 1e-12);
  EXPECT_NEAR(ev[1].sigma_v, 0.0375, 1e-12);
}

TEST(SolveEvents, BeyondTheEndsOnlyWithinHalfAnInterval) {
  // A 1 Hz fixed track from 0 to 10 s, flown at constant speed, plus the same at 5 Hz.
  for (const double dt : {1.0, 0.2}) {
    SCOPED_TRACE(dt);
    std::vector<SolutionEpoch> track;
    for (double t = 0.0; t <= 10.0 + 1e-9; t += dt) track.push_back(epoch(t, FIXED));
    const double half = dt / 2;
    struct Case {
      double t;
      bool on_track;
    };
    const Case cases[] = {{-half + 0.01, true},       {-half - 0.01, false},
                          {10.0 + half - 0.01, true}, {10.0 + half + 0.01, false},
                          {10.0 + 2.3, false},        {-4.0, false}};
    std::vector<mark::TriggerEvent> trig;
    for (std::size_t k = 0; k < std::size(cases); ++k)
      trig.push_back(trigger(static_cast<int>(k) + 1, cases[k].t));
    const auto ev = solve_events(track, trig);
    ASSERT_EQ(ev.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const auto& c = cases[k];
      SCOPED_TRACE(c.t);
      EXPECT_EQ(ev[k].outside_track, !c.on_track);
      if (!c.on_track) {
        EXPECT_EQ(ev[k].status, NONE);
        continue;
      }
      // Carried along the end segment: where the drone was, not where the last epoch put it.
      EXPECT_EQ(ev[k].status, FLOAT);
      EXPECT_LT(dist_to(ev[k], truth(c.t)), 1e-4);
      // Its sigma grows with the time beyond the end.
      EXPECT_GT(ev[k].sigma_v, 0.03);
    }
  }
  // One epoch alone: only a trigger at that instant is on the track.
  const std::vector<SolutionEpoch> one = {epoch(0, FIXED)};
  const std::vector<mark::TriggerEvent> two = {trigger(1, 0.0), trigger(2, 0.2)};
  const auto ev = solve_events(one, two);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, FIXED);
  EXPECT_TRUE(ev[1].outside_track);
}

TEST(SolveEvents, LeverArmAndGeoid) {
  const std::vector<SolutionEpoch> track = {epoch(0, FIXED), epoch(1, FIXED)};
  const std::vector<mark::TriggerEvent> trig = {trigger(1, 0.5, Vec3(0, 0, 0.15)),
                                                trigger(2, 0.5, Vec3(0.2, -0.1, 0))};
  core::GeoidGrid g(2, 2);
  g << 36.0, 36.0, 36.0, 36.0;
  const core::GeoidModel geoid({39, 41}, {32, 34}, g);
  const auto ev = solve_events(track, trig, &geoid);
  ASSERT_EQ(ev.size(), 2u);
  const Vec3 antenna = truth(0.5);
  const auto ga = core::ecef_to_geodetic(antenna);
  // V = 0.15 m puts the camera 0.15 m straight below the antenna.
  EXPECT_NEAR(ev[0].height_ell, ga.height - 0.15, 1e-6);
  EXPECT_NEAR(ev[0].lat, ga.lat_deg(), 1e-10);
  EXPECT_NEAR(ev[0].lon, ga.lon_deg(), 1e-10);
  EXPECT_NEAR(*ev[0].height_ortho, ga.height - 0.15 - 36.0, 1e-6);
  const Vec3 enu =
      core::ecef_to_enu(core::geodetic_to_ecef(ev[1].lat * core::DEG2RAD, ev[1].lon * core::DEG2RAD,
                                               ev[1].height_ell) -
                            antenna,
                        ga.lat, ga.lon);
  EXPECT_NEAR(enu.x(), -0.1, 1e-6);
  EXPECT_NEAR(enu.y(), 0.2, 1e-6);
  EXPECT_NEAR(enu.z(), 0.0, 1e-6);
  // Without the lever arm the camera is the antenna.
  EXPECT_LT(dist_to(solve_events(track, trig, nullptr, 4.0, false)[0], antenna), 1e-6);
}

TEST(SolveEvents, OrderedByContinuousTimeAcrossWeekBoundary) {
  // The track crosses from week 2320 into 2321; seconds of week alone would start again at 0.
  const double end = 604800.0;
  std::vector<SolutionEpoch> track;
  for (int k = 0; k < 6; ++k)
    track.push_back(epoch(k, k == 3 ? FLOAT : FIXED, 0.01, 2320, end - 3));
  ASSERT_EQ(track[3].time.week(), 2321);
  const std::vector<mark::TriggerEvent> trig = {trigger(7, 2.5, Vec3::Zero(), 2320, end - 3),
                                                trigger(8, 3.5, Vec3::Zero(), 2320, end - 3),
                                                trigger(9, 0.5, Vec3::Zero(), 2320, end - 3)};
  ASSERT_EQ(trig[0].time.week(), 2320);
  ASSERT_EQ(trig[1].time.week(), 2321);
  const auto ev = solve_events(track, trig);
  ASSERT_EQ(ev.size(), 3u);
  const double t[] = {2.5, 3.5, 0.5};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ev[k].status, k == 2 ? FIXED : FLOAT);
    EXPECT_NEAR(ev[k].interpolation_gap, 1.0, 1e-6);
    EXPECT_LT(dist_to(ev[k], truth(t[k])), 1e-4);
  }
  EXPECT_EQ(ev[1].week, 2321);
  EXPECT_NEAR(ev[1].time_tow, 0.5, 1e-9);
  EXPECT_LT(ev[0].gps_seconds(), ev[1].gps_seconds());
}

TEST(SolveEvents, EmptyTrackAndRmse) {
  const std::vector<SolutionEpoch> none_only = {epoch(0, NONE), epoch(1, NONE)};
  const std::vector<mark::TriggerEvent> trig = {trigger(1, 0.5)};
  EXPECT_TRUE(solve_events(none_only, trig).empty());
  EXPECT_TRUE(solve_events({}, trig).empty());

  EXPECT_EQ(rmse_estimate({}), std::make_pair(0.0, 0.0));
  std::vector<EventSolution> ev(3);
  ev[0].status = FIXED;
  ev[0].sigma_h = 0.03;
  ev[0].sigma_v = 0.06;
  ev[1].status = FLOAT;
  ev[1].sigma_h = 0.04;
  ev[1].sigma_v = 0.08;
  ev[2].status = NONE;
  ev[2].sigma_h = 100;
  ev[2].sigma_v = 100;
  const auto [h, v] = rmse_estimate(ev);
  EXPECT_NEAR(h, std::sqrt((0.03 * 0.03 + 0.04 * 0.04) / 2), 1e-12);
  EXPECT_NEAR(v, std::sqrt((0.06 * 0.06 + 0.08 * 0.08) / 2), 1e-12);
  EXPECT_EQ(rmse_estimate(std::span(ev).subspan(2)), std::make_pair(0.0, 0.0));
}

}  // namespace
}  // namespace corvane::ppk
