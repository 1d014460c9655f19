// Flight figures: time in the air (also across a GPS week), distance and height above the base,
// overlap estimates on serpentine strips, footprints and the job's flight window.
#include <gtest/gtest.h>

#include <cmath>

#include "core/frames.h"
#include "pipeline/metrics.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

constexpr double kLat = 39.9, kLon = 32.8, kBaseH = 900.0;

// An event `east`, `north` metres from the base's vertical, `agl` above it.
ppk::EventSolution at(double east, double north, double agl, double t, int week = 2400,
                      ppk::SolutionStatus st = ppk::FIXED) {
  const core::Vec3 base = core::geodetic_to_ecef(kLat * core::DEG2RAD, kLon * core::DEG2RAD, 0.0);
  const core::Vec3 p = base + core::enu_to_ecef(core::Vec3(east, north, 0.0), kLat * core::DEG2RAD,
                                                kLon * core::DEG2RAD);
  const auto g = core::ecef_to_geodetic(p);
  ppk::EventSolution e;
  e.lat = g.lat_deg();
  e.lon = g.lon_deg();
  e.height_ell = kBaseH + agl;
  e.time_tow = t;
  e.week = week;
  e.status = st;
  return e;
}

FlightResult serpentine(double strip_gap, int strips = 3, int per_strip = 6) {
  FlightResult fr;
  fr.base_ecef = core::geodetic_to_ecef(kLat * core::DEG2RAD, kLon * core::DEG2RAD, kBaseH);
  double t = 1000.0;
  for (int s = 0; s < strips; ++s)
    for (int k = 0; k < per_strip; ++k) {
      const double north = 20.0 * (s % 2 ? per_strip - 1 - k : k);
      fr.events.push_back(at(strip_gap * s, north, 100.0, t));
      t += 2.0;
    }
  return fr;
}

TEST(FlightMetrics, OverlapsOnSerpentineStrips) {
  const double w = 200.0 * std::tan(37.0 * core::DEG2RAD);
  struct Case {
    double gap;
    std::optional<double> side;
  };
  for (const auto& c :
       {Case{70.0, 1.0 - 70.0 / w}, Case{60.0, std::nullopt}, Case{0.0, std::nullopt}}) {
    SCOPED_TRACE(c.gap);
    // gap 0: all triggers on one straight line, back and forth.
    FlightResult fr = c.gap > 0 ? serpentine(c.gap) : serpentine(0.0, 1, 12);
    _flight_metrics(fr);
    EXPECT_NEAR(fr.mean_agl, 100.0, 1e-3);
    ASSERT_TRUE(fr.fwd_overlap);
    EXPECT_NEAR(*fr.fwd_overlap, 1.0 - 20.0 / w, 1e-4);
    ASSERT_EQ(fr.side_overlap.has_value(), c.side.has_value());
    if (c.side) {
      EXPECT_NEAR(*fr.side_overlap, *c.side, 1e-4);
    }
  }
}

TEST(FlightMetrics, AirborneBaselineAndHeight) {
  FlightResult fr = serpentine(70.0);
  fr.events.push_back(at(0, 0, 100.0, 5000.0, 2400, ppk::NONE));  // unsolved: not counted
  _flight_metrics(fr);
  EXPECT_NEAR(fr.airborne_min, 17 * 2.0 / 60.0, 1e-9);
  double dist = 0.0;
  for (int i = 0; i < 18; ++i) {
    const auto& e = fr.events[i];
    dist += (core::geodetic_to_ecef(e.lat * core::DEG2RAD, e.lon * core::DEG2RAD, e.height_ell) -
             fr.base_ecef)
                .norm();
  }
  EXPECT_NEAR(fr.baseline_m, dist / 18.0, 1e-6);
}

TEST(FlightMetrics, ThroughTheEndOfAGpsWeek) {
  // Saturday 23:58 to Sunday 00:03 GPS time; triggers listed out of order.
  FlightResult fr;
  fr.base_ecef = core::geodetic_to_ecef(kLat * core::DEG2RAD, kLon * core::DEG2RAD, kBaseH);
  fr.events = {at(0, 40, 80, 180.0, 2401), at(0, 0, 80, 604680.0, 2400),
               at(0, 20, 80, 604790.0, 2400)};
  _flight_metrics(fr);
  EXPECT_NEAR(fr.airborne_min, 5.0, 1e-9);
  ASSERT_TRUE(fr.fwd_overlap);
  EXPECT_NEAR(*fr.fwd_overlap, 1.0 - 20.0 / (160.0 * std::tan(37.0 * core::DEG2RAD)), 1e-4);
}

TEST(FlightMetrics, NothingSolvedKeepsTheDefaults) {
  FlightResult fr = serpentine(70.0);
  for (auto& e : fr.events) e.status = ppk::NONE;
  _flight_metrics(fr);
  EXPECT_EQ(fr.airborne_min, 0.0);
  EXPECT_EQ(fr.baseline_m, 0.0);
  EXPECT_EQ(fr.mean_agl, 0.0);
  EXPECT_FALSE(fr.fwd_overlap);
  EXPECT_FALSE(fr.side_overlap);
}

TEST(FlightMetrics, FootprintsNeedEveryFlightsPhotos) {
  test::TempDir tmp;
  std::vector<FlightResult> flights = {serpentine(70.0), serpentine(70.0)};
  flights[0].name = "A";
  flights[1].name = "B";
  std::vector<FlightSpec> specs(2);
  specs[0].photos = {tmp / "gone.jpg"};
  specs[1].photos = {tmp / "gone2.jpg"};
  EXPECT_FALSE(_build_footprints(flights, specs));
  flights[0].events.clear();
  flights[1].events.clear();
  EXPECT_FALSE(_build_footprints(flights, specs));
}

TEST(FlightMetrics, JobWindowIsOverAllSolutionsOfAllFlights) {
  // Flights listed by name: the later flight first, and one running into the next GPS week.
  std::vector<FlightResult> flights(3);
  const auto add = [](FlightResult& f, int week, double tow) {
    ppk::SolutionEpoch s;
    s.time = core::GPSTime(week, tow);
    f.solutions.push_back(s);
  };
  add(flights[0], 2400, 604000.0);
  add(flights[0], 2401, 300.0);
  add(flights[1], 2400, 500000.0);
  add(flights[1], 2400, 500100.0);
  const auto w = _job_window(flights);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, core::GPSTime(2400, 500000.0));
  EXPECT_EQ(w->second, core::GPSTime(2401, 300.0));
  // GPS week 2400 began on Sunday 2026-01-04; 500000 s later is Friday 2026-01-09 (UTC).
  EXPECT_EQ(_job_date(flights), "2026-01-09");
  EXPECT_FALSE(_job_window(std::vector<FlightResult>(2)));
  EXPECT_EQ(_job_date(std::vector<FlightResult>(1)), "");
}

}  // namespace
}  // namespace corvane::pipeline
