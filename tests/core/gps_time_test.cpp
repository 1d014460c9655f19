/*
 * Pins down GPS time as a week number plus seconds into the week (tow). Calendar dates go in
 * through from_datetime, which shifts UTC readings by the leap seconds in force, and come back
 * through to_datetime or to_utc_datetime. from_week_tow and add_seconds carry excess seconds into
 * the week, while the plain constructor stores what it is given. Equality works on the stored
 * pair, so a missing carry makes equal instants differ.
 */
#include "core/gps_time.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::core {
namespace {

namespace chr = std::chrono;

TEST(GpsTime, FromWeekTowNormalisesAcrossWeekBoundaries) {
  struct Case {
    int week;
    double tow;
    int want_week;
    double want_tow;
  };
  // A negative tow borrows whole weeks: -2 * 604800 - 5 is -1209605, and adding three weeks gives
  // 604795 in week 1997. Exactly 604800 is already second 0 of the next week.
  const Case cases[] = {
      {2000, -1.0, 1999, 604799.0},
      {2000, 604800.0, 2001, 0.0},
      {2000, 0.0, 2000, 0.0},
      {2000, 604799.5, 2000, 604799.5},
      {2000, 3 * 604800.0 + 5, 2003, 5},
      {2000, -2 * 604800.0 - 5, 1997, 604795.0},
      {0, -0.25, -1, 604799.75},
  };
  for (const auto& c : cases) {
    const GPSTime t = GPSTime::from_week_tow(c.week, c.tow);
    EXPECT_EQ(t.week(), c.want_week) << c.week << " " << c.tow;
    EXPECT_DOUBLE_EQ(t.tow(), c.want_tow) << c.week << " " << c.tow;
    EXPECT_GE(t.tow(), 0.0);
    EXPECT_LT(t.tow(), 604800.0);
  }
}

TEST(GpsTime, DirectConstructionKeepsNumbersAsGiven) {
  const GPSTime t(2000, 604800.0);
  EXPECT_EQ(t.week(), 2000);
  EXPECT_EQ(t.tow(), 604800.0);
  // Both name the same instant, yet they differ because t was never carried into week 2001.
  EXPECT_NE(t, GPSTime::from_week_tow(2000, 604800.0));
}

TEST(GpsTime, NonFiniteSecondsDoNotHang) {
  // Taking weeks off infinity one at a time would never finish, so non-finite seconds have to pass
  // through.
  EXPECT_TRUE(std::isnan(GPSTime::from_week_tow(2000, NAN).tow()));
  EXPECT_TRUE(std::isinf(GPSTime::from_week_tow(2000, INFINITY).tow()));
}

TEST(GpsTime, LeapSecondsTable) {
  // A new count applies from midnight of its day, not a moment before; dates ahead of the first
  // entry give 0 and dates past the last keep 18.
  EXPECT_EQ(leap_seconds(make_datetime(2016, 12, 31, 23, 59, 59)), 17);
  EXPECT_EQ(leap_seconds(make_datetime(2017, 1, 1)), 18);
  EXPECT_EQ(leap_seconds(make_datetime(1981, 6, 30, 23, 59, 59.999999)), 0);
  EXPECT_EQ(leap_seconds(make_datetime(1981, 7, 1)), 1);
  EXPECT_EQ(leap_seconds(make_datetime(1975, 1, 1)), 0);
  EXPECT_EQ(leap_seconds(make_datetime(1999, 1, 1)), 13);
  EXPECT_EQ(leap_seconds(make_datetime(2012, 6, 30, 23, 59, 59)), 15);
  EXPECT_EQ(leap_seconds(make_datetime(2040, 1, 1)), 18);
}

TEST(GpsTime, UtcScaleLiesLeapSecondsLater) {
  const DateTime dt = make_datetime(2024, 1, 1);
  const GPSTime gps = GPSTime::from_datetime(dt, "gps");
  const GPSTime utc = GPSTime::from_datetime(dt, "utc");
  EXPECT_DOUBLE_EQ(utc - gps, 18.0);
  // Any other scale text is the GPS scale.
  EXPECT_EQ(GPSTime::from_datetime(dt, "tai"), gps);
  EXPECT_EQ(GPSTime::from_datetime(dt), gps);
}

TEST(GpsTime, CalendarReferenceValues) {
  // The GPS epoch itself, the first week-1024 rollover and a recent day.
  EXPECT_EQ(GPSTime::from_datetime(GPS_EPOCH), GPSTime(0, 0.0));
  EXPECT_EQ(GPSTime::from_datetime(make_datetime(1999, 8, 22)), GPSTime(1024, 0.0));
  const GPSTime t = GPSTime::from_datetime(make_datetime(2026, 6, 10, 5, 0, 0.5));
  EXPECT_EQ(t.week(), 2422);
  // 10 June 2026 is a Wednesday, three full days after the Sunday that starts the GPS week.
  EXPECT_DOUBLE_EQ(t.tow(), 3 * 86400.0 + 5 * 3600.0 + 0.5);
  // Instants before the epoch get a negative week and a tow in range.
  const GPSTime before = GPSTime::from_datetime(make_datetime(1980, 1, 5, 23, 59, 59.5));
  EXPECT_EQ(before.week(), -1);
  EXPECT_DOUBLE_EQ(before.tow(), 604799.5);
}

TEST(GpsTime, CalendarRoundTripKeepsMicroseconds) {
  const DateTime dt = make_datetime(2024, 3, 17, 11, 22, 33.123456);
  const GPSTime t = GPSTime::from_datetime(dt);
  EXPECT_EQ(t.to_datetime(), dt);
  const GPSTime u = GPSTime::from_datetime(dt, "utc");
  EXPECT_EQ(u.to_utc_datetime(), dt);
  EXPECT_EQ(u.to_datetime() - dt, chr::seconds{18});
  const CalendarFields f = calendar_fields(dt);
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 17);
  EXPECT_EQ(f.hour, 11);
  EXPECT_EQ(f.minute, 22);
  EXPECT_NEAR(f.second, 33.123456, 1e-9);
}

TEST(GpsTime, DifferenceAndOrderAcrossWeeks) {
  const GPSTime a(2422, 1.0), b(2421, 604799.0);
  EXPECT_DOUBLE_EQ(a - b, 2.0);
  EXPECT_DOUBLE_EQ(b - a, -2.0);
  EXPECT_LT(b, a);
  EXPECT_LT(GPSTime(2421, 5.0), GPSTime(2421, 6.0));
  EXPECT_DOUBLE_EQ(b.add_seconds(2.0) - a, 0.0);
  // 604799 + 2 is 604801, which must carry to second 1 of week 2422 for the stored pairs to match.
  EXPECT_EQ(b.add_seconds(2.0), a);
  EXPECT_EQ(a.add_seconds(-2.0), b);
  EXPECT_DOUBLE_EQ(a.total_seconds(), 2422 * 604800.0 + 1.0);
}

TEST(GpsTime, TextForm) {
  EXPECT_EQ(GPSTime(2422, 18000.0).to_string(), "GPST 2422:18000.000");
  EXPECT_EQ(GPSTime(7, 0.0125).to_string(), "GPST 7:0.013");
}

TEST(GpsTime, DiffTowAcrossWeekBoundary) {
  struct Case {
    double t1, t2, want;
  };
  // The difference is folded by one week into half a week either way: 1 - 604799 = -604798, plus
  // 604800 gives 2. A gap of exactly 302400 keeps its sign.
  const Case cases[] = {
      {1.0, 604799.0, 2.0},       {604799.0, 1.0, -2.0}, {302400.0, 0.0, 302400.0},
      {0.0, 302400.0, -302400.0}, {100.0, 40.0, 60.0},   {302401.0, 0.0, -302399.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(diff_tow(c.t1, c.t2), c.want) << c.t1 << " " << c.t2;
}

}  // namespace
}  // namespace corvane::core
