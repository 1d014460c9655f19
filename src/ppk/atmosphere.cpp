/*
 * Computes two independent range delays from closed formulas, without shared state. The
 * troposphere takes pressure, temperature and humidity from the height and its bending factor from
 * saastamoinen_b(); the ionosphere takes a daily cosine curve from the broadcast terms.
 */
#include "ppk/atmosphere.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/constants.h"
#include "core/frames.h"

namespace corvane::ppk {

double saastamoinen_b(double height) {
  // Saastamoinen's table of B (hPa) at 0, 0.5, ... 3, 4 and 5 km, linear in between.
  static constexpr double kKm[] = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0};
  static constexpr double kB[] = {1.156, 1.079, 1.006, 0.938, 0.874, 0.813, 0.757, 0.654, 0.563};
  const double km = std::clamp(height / 1000.0, 0.0, 5.0);
  // The search stops at the last interval, so i + 1 stays inside the table at 5 km. For 3500 m it
  // ends at the 3 to 4 km interval, halfway between 0.757 and 0.654: 0.7055.
  std::size_t i = 0;
  while (i + 2 < std::size(kKm) && km > kKm[i + 1]) ++i;
  return kB[i] + (kB[i + 1] - kB[i]) * (km - kKm[i]) / (kKm[i + 1] - kKm[i]);
}

double tropo_saastamoinen(double elevation, double height) {
  // The floor keeps 1/cos(z) and tan(z) finite towards the horizon.
  const double el = std::max(elevation, 1.0 * core::DEG2RAD);
  const double h = std::clamp(height, 0.0, 11000.0);
  const double P = 1013.25 * std::pow(1.0 - 2.2557e-5 * h, 5.2568);
  const double T = 15.0 - 0.0065 * h + 273.15;
  const double e = 4.2756 * std::exp((17.15 * T - 4684.0) / (T - 38.45));
  const double z = core::PI / 2.0 - el;
  const double tz = std::tan(z);
  // At sea level and the zenith the tangent term vanishes and the result is about 2.43 m.
  return 0.002277 / std::cos(z) * (P + (1255.0 / T + 0.05) * e - saastamoinen_b(h) * tz * tz);
}

double iono_klobuchar(std::span<const double> alpha, std::span<const double> beta,
                      const core::GPSTime& t, double lat, double lon, double elevation,
                      double azimuth) {
  if (alpha.size() < 4 || beta.size() < 4) return 0.0;
  const double E = elevation / core::PI;  // semicircles
  const double psi = 0.0137 / (E + 0.11) - 0.022;
  const double phi_i = std::clamp(lat / core::PI + psi * std::cos(azimuth), -0.416, 0.416);
  const double lam_i = lon / core::PI + psi * std::sin(azimuth) / std::cos(phi_i * core::PI);
  const double phi_m = phi_i + 0.064 * std::cos((lam_i - 1.617) * core::PI);
  // fmod keeps the sign of its argument, so western longitudes early in the week need a day added:
  // -21600 s becomes 64800 s.
  double local = std::fmod(43200.0 * lam_i + t.tow(), 86400.0);
  if (local < 0.0) local += 86400.0;
  // Adding a day to a tiny negative value can round to exactly 86400.
  if (local >= 86400.0) local -= 86400.0;

  double amp = 0.0, per = 0.0, p = 1.0;
  for (std::size_t n = 0; n < alpha.size(); ++n, p *= phi_m) amp += alpha[n] * p;
  p = 1.0;
  for (std::size_t n = 0; n < beta.size(); ++n, p *= phi_m) per += beta[n] * p;
  amp = std::max(amp, 0.0);
  per = std::max(per, 72000.0);

  // The phase is zero at 14:00 local time (50400 s); with the shortest period, 72000 s, the cosine
  // part spans about 5 hours either side.
  const double x = 2.0 * core::PI * (local - 50400.0) / per;
  const double F = 1.0 + 16.0 * std::pow(0.53 - E, 3.0);
  const double delay = std::fabs(x) < 1.57
                           ? F * (5e-9 + amp * (1.0 - x * x / 2.0 + x * x * x * x / 24.0))
                           : F * 5e-9;
  return delay * core::CLIGHT;
}

}  // namespace corvane::ppk
