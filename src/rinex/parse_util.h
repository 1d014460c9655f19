// Small text helpers shared by the RINEX readers and the MRK reader: trimming, word splitting,
// calendar arithmetic, a cursor over fixed-pattern lines and a fast reader of fixed-format
// decimal fields. Pure functions, safe from
// any thread; none of them throws.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace corvane::rinex {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(word) for every whitespace-separated word.
template <class F>
void for_each_word(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) f(s.substr(i, j - i));
    i = j;
  }
}

// Lines of a text with any line end (CR LF, LF, CR), without their ends.
inline std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    out.push_back(s.substr(i, j - i));
    if (j < s.size() && s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
    i = j + 1;
  }
  return out;
}

// Two-digit years: below 80 -> 20xx, 80-99 -> 19xx; others stay.
constexpr int two_digit_year(int y) {
  if (y >= 0 && y < 80) return y + 2000;
  if (y >= 80 && y <= 99) return y + 1900;
  return y;
}

constexpr bool is_leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
constexpr int days_in_month(int y, int m) {
  constexpr int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap_year(y)) ? 29 : D[m - 1];
}
// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Cursor over one line of a fixed RINEX pattern (epoch lines of both observation versions, the
// first line of a navigation record): blank runs, digit runs and a seconds field, left to right.
// Never reads past the text; a failed step leaves the position where it stopped.
struct FieldCursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_digit() const { return i < s.size() && is_digit(s[i]); }
  // Skips blanks; false when `required` and there was none.
  bool blanks(bool required) {
    const std::size_t i0 = i;
    while (i < s.size() && is_blank(s[i])) ++i;
    return !required || i > i0;
  }
  // min..max digits; false when fewer than min.
  bool digits(int min, int max, int& value) {
    int n = 0;
    value = 0;
    while (at_digit() && n < max) {
      value = value * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  }
  // One or two digits, optional point and fraction (exact for up to 18 fraction digits: integer
  // mantissa divided once by a power of ten).
  bool seconds(double& value) {
    static constexpr double P[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    int whole = 0;
    if (!digits(1, 2, whole)) return false;
    value = whole;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::uint64_t m = 0;
      int nf = 0;
      while (at_digit()) {
        if (nf < 18) {
          m = m * 10 + static_cast<unsigned>(s[i] - '0');
          ++nf;
        }
        ++i;
      }
      if (nf > 0) value += static_cast<double>(m) / P[nf];
    }
    return true;
  }
  // Any count of digits (saturating at about 1e9).
  bool count(long& value) {
    value = 0;
    const std::size_t i0 = i;
    while (at_digit()) {
      if (value < 100000000) value = value * 10 + (s[i] - '0');
      ++i;
    }
    return i > i0;
  }
};

// A calendar stamp as written: the year as read (two-digit years not yet widened).
struct CalendarStamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double sec = 0.0;
};

// "y mm dd hh mm ss.sss" at the cursor (leading blanks allowed): a year of year_min..year_max
// digits, then month, day, hour and minute of one or two digits and the seconds, each after at
// least one blank. Stops right after the seconds; false when a field does not read.
inline bool read_calendar(FieldCursor& c, int year_min, int year_max, CalendarStamp& t) {
  c.blanks(false);
  if (!c.digits(year_min, year_max, t.year)) return false;
  for (int* f : {&t.month, &t.day, &t.hour, &t.minute})
    if (!c.blanks(true) || !c.digits(1, 2, *f)) return false;
  return c.blanks(true) && c.seconds(t.sec);
}

// Reads a decimal number filling the whole (already trimmed) text: optional sign,
// digits, optional point and digits, optional exponent with D/d/E/e. Exact for up to 18
// significant digits without exponent (integer mantissa scaled by a power of ten); other forms
// go through from_chars. False when the text is not such a number.
inline bool parse_decimal(std::string_view s, double& out) {
  static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                     1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (n == 0) return false;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::uint64_t mant = 0;
  int digits = 0, frac = 0;
  bool any = false;
  while (i < n && is_digit(s[i])) {
    if (mant != 0 || s[i] != '0') ++digits;
    mant = mant * 10 + static_cast<unsigned>(s[i] - '0');
    any = true;
    ++i;
    if (digits > 15) break;
  }
  if (i < n && s[i] == '.' && digits <= 15) {
    ++i;
    while (i < n && is_digit(s[i])) {
      if (mant != 0 || s[i] != '0') ++digits;
      mant = mant * 10 + static_cast<unsigned>(s[i] - '0');
      ++frac;
      any = true;
      ++i;
      if (digits > 15) break;
    }
  }
  if (i == n && any && digits <= 15 && frac <= 18) {
    // mant < 1e15 < 2^53 and 10^frac exact: one correctly rounded division.
    const double v = frac ? static_cast<double>(mant) / POW10[frac] : static_cast<double>(mant);
    out = neg ? -v : v;
    return true;
  }
  // General path (long mantissas, exponents).
  char tmp[64];
  std::size_t from = (s[0] == '+') ? 1 : 0;
  if (from == 1 && n > 1 && (s[1] == '+' || s[1] == '-')) return false;
  const std::size_t len = n - from;
  if (len == 0 || len >= sizeof tmp) return false;
  bool has_digit = false;
  for (std::size_t q = 0; q < len; ++q) {
    char c = s[from + q];
    if (c == 'D' || c == 'd') c = 'e';
    if (is_digit(c)) has_digit = true;
    tmp[q] = c;
  }
  if (!has_digit) return false;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(tmp, tmp + len, v);
  if (ec != std::errc() || ptr != tmp + len || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace corvane::rinex
