// GPS time as week (not rolled over at 1024) plus seconds of week, and its calendar conversions.
//
// Calendar instants at this interface are DateTime values: microseconds since 1970-01-01 on a
// continuous scale. Whether a DateTime is on the UTC or the GPS scale is stated by each function
// (RINEX and MRK epochs are GPS-scale, EXIF times and GLONASS navigation epochs are UTC).
// GPSTime is an immutable value type; all functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

namespace corvane::core {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr int SECONDS_PER_WEEK = 604800;

// 1980-01-06 00:00:00, the origin of GPS time.
inline constexpr DateTime GPS_EPOCH =
    std::chrono::sys_days{std::chrono::year{1980} / std::chrono::January / 6};

// Builds a calendar instant from its fields (seconds may carry a fraction).
DateTime make_datetime(int year, int month, int day, int hour = 0, int minute = 0,
                       double second = 0.0);

// Calendar fields of an instant, for writing dates into files.
struct CalendarFields {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0;
  double second = 0.0;  // with the microsecond fraction
};
CalendarFields calendar_fields(DateTime t);

// GPS-UTC in whole seconds at the UTC instant `utc`: the last leap-table row at or before it,
// 0 before 1981-07-01, 18 from 2017-01-01 on.
int leap_seconds(DateTime utc);

class GPSTime {
 public:
  constexpr GPSTime() = default;
  // Keeps the two numbers exactly as given (no normalisation).
  constexpr GPSTime(int week, double tow) : week_(week), tow_(tow) {}

  // "gps" (or any text other than "utc"): the instant is already on the GPS scale.
  // "utc": the instant is UTC and is shifted forward by leap_seconds first.
  static GPSTime from_datetime(DateTime dt, std::string_view scale = "gps");
  // Normalises tow into [0, 604800) by moving whole weeks.
  static GPSTime from_week_tow(int week, double tow);

  constexpr int week() const { return week_; }
  constexpr double tow() const { return tow_; }

  // GPS-scale calendar instant, microsecond resolution.
  DateTime to_datetime() const;
  // to_datetime() minus the leap seconds looked up with that GPS-scale instant.
  DateTime to_utc_datetime() const;
  // Continuous seconds since GPS_EPOCH.
  constexpr double total_seconds() const { return week_ * 604800.0 + tow_; }
  GPSTime add_seconds(double s) const { return from_week_tow(week_, tow_ + s); }
  // "GPST 2422:18000.000"
  std::string to_string() const;

  friend constexpr bool operator==(const GPSTime&, const GPSTime&) = default;
  friend constexpr auto operator<=>(const GPSTime& a, const GPSTime& b) {
    if (auto c = a.week_ <=> b.week_; c != 0) return std::partial_ordering(c);
    return a.tow_ <=> b.tow_;
  }
  // Seconds from b to a (positive when a is later).
  // Weeks and seconds are differenced apart so that sub-microsecond steps survive.
  friend constexpr double operator-(const GPSTime& a, const GPSTime& b) {
    return (a.week_ - b.week_) * 604800.0 + (a.tow_ - b.tow_);
  }

 private:
  int week_ = 0;
  double tow_ = 0.0;
};

// t1 - t2 for two seconds-of-week values, taken across a week boundary: results beyond
// +-302400 s are brought back by one week; exactly +-302400 stays.
double diff_tow(double t1, double t2);

}  // namespace corvane::core
