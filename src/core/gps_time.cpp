/*
 * Converts between calendar instants and GPS week plus seconds of week. Instants are handled as
 * whole microsecond counts, and the GPS-UTC offset comes from one leap table that both UTC
 * directions look up through leap_seconds. from_datetime and to_datetime are the two halves of the
 * conversion, while from_week_tow is the normalising step that add_seconds also relies on.
 */
#include "core/gps_time.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace corvane::core {

namespace chr = std::chrono;

namespace {

// `value` is the whole GPS-UTC offset in force from `from` on, not the step added on that day.
struct LeapRow {
  DateTime from;
  int value;
};

DateTime day(int y, unsigned m, unsigned d) {
  return chr::sys_days{chr::year{y} / chr::month{m} / chr::day{d}};
}

// Rows must stay in ascending date order, because leap_seconds stops at the first row later than
// its argument.
const std::array<LeapRow, 18>& leap_table() {
  static const std::array<LeapRow, 18> table = {{
      {day(1981, 7, 1), 1},
      {day(1982, 7, 1), 2},
      {day(1983, 7, 1), 3},
      {day(1985, 7, 1), 4},
      {day(1988, 1, 1), 5},
      {day(1990, 1, 1), 6},
      {day(1991, 1, 1), 7},
      {day(1992, 7, 1), 8},
      {day(1993, 7, 1), 9},
      {day(1994, 7, 1), 10},
      {day(1996, 1, 1), 11},
      {day(1997, 7, 1), 12},
      {day(1999, 1, 1), 13},
      {day(2006, 1, 1), 14},
      {day(2009, 1, 1), 15},
      {day(2012, 7, 1), 16},
      {day(2015, 7, 1), 17},
      {day(2017, 1, 1), 18},
  }};
  return table;
}

}  // namespace

DateTime make_datetime(int year, int month, int day_of_month, int hour, int minute, double second) {
  auto days = chr::sys_days{chr::year{year} / chr::month{static_cast<unsigned>(month)} /
                            chr::day{static_cast<unsigned>(day_of_month)}};
  // Rounded, not cut: 59.9999999 s becomes 60000000 us and carries into the next minute through
  // the sum below.
  auto us = static_cast<long long>(std::llround(second * 1e6));
  return DateTime{days} + chr::hours{hour} + chr::minutes{minute} + chr::microseconds{us};
}

CalendarFields calendar_fields(DateTime t) {
  // floor goes to the earlier midnight, so an instant before 1970 still has a time of day that is
  // not negative.
  auto days = chr::floor<chr::days>(t);
  chr::year_month_day ymd{days};
  auto rest = t - days;
  auto h = chr::duration_cast<chr::hours>(rest);
  rest -= h;
  auto m = chr::duration_cast<chr::minutes>(rest);
  rest -= m;
  CalendarFields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  f.hour = static_cast<int>(h.count());
  f.minute = static_cast<int>(m.count());
  f.second = static_cast<double>(rest.count()) * 1e-6;
  return f;
}

int leap_seconds(DateTime utc) {
  int value = 0;
  for (const auto& row : leap_table()) {
    if (row.from <= utc)
      value = row.value;
    else
      break;
  }
  return value;
}

GPSTime GPSTime::from_datetime(DateTime dt, std::string_view scale) {
  if (scale == "utc") dt += chr::seconds{leap_seconds(dt)};
  auto elapsed_us = (dt - GPS_EPOCH).count();
  // Whole seconds and the microsecond part are combined as in the calendar arithmetic, so that a
  // microsecond-resolution instant gives the same real number everywhere.
  long long whole = elapsed_us >= 0 ? elapsed_us / 1000000 : -((-elapsed_us + 999999) / 1000000);
  // `whole` is rounded down, so this part lies in 0..999999 even before the epoch: -1 us gives
  // whole -1 and micro 999999, hence week -1 and tow 604799.999999.
  long long micro = elapsed_us - whole * 1000000;
  double elapsed = static_cast<double>(whole) + static_cast<double>(micro) * 0.000001;
  int week = static_cast<int>(std::floor(elapsed / 604800.0));
  return GPSTime(week, elapsed - week * 604800.0);
}

GPSTime GPSTime::from_week_tow(int week, double tow) {
  // An infinite or NaN tow has no week count, and converting its floor to int would be undefined.
  if (!std::isfinite(tow)) return GPSTime(week, tow);
  if (tow < 0 || tow >= 604800.0) {
    // Whole weeks at once: a huge offset must not loop millions of times.
    double shift = std::floor(tow / 604800.0);
    week += static_cast<int>(shift);
    tow -= shift * 604800.0;
  }
  // The loops mend rounding at the edges: tow -1e-20 has shift -1 and becomes exactly 604800.0,
  // which the second loop turns into 0 with the week restored.
  while (tow < 0) {
    tow += 604800.0;
    week -= 1;
  }
  while (tow >= 604800.0) {
    tow -= 604800.0;
    week += 1;
  }
  return GPSTime(week, tow);
}

DateTime GPSTime::to_datetime() const {
  auto us = static_cast<long long>(std::llround(tow_ * 1e6));
  return GPS_EPOCH + chr::weeks{week_} + chr::microseconds{us};
}

DateTime GPSTime::to_utc_datetime() const {
  DateTime gps = to_datetime();
  return gps - chr::seconds{leap_seconds(gps)};
}

std::string GPSTime::to_string() const {
  return fmt::format("GPST {}:{:.3f}", week_, tow_);
}

double diff_tow(double t1, double t2) {
  // One correction is enough when both values lie in [0, 604800): 10 and 604790 differ by -604780,
  // which becomes 20.
  double d = t1 - t2;
  if (d > 302400.0)
    d -= 604800.0;
  else if (d < -302400.0)
    d += 604800.0;
  return d;
}

}  // namespace corvane::core
