/*
 * Turns angles and ECEF positions into display text; format_position converts to geodetic
 * coordinates unless Cartesian output is asked for, and uses deg_to_dms for the default form.
 */
#include "core/format.h"

#include <cmath>

#include <fmt/format.h>

namespace corvane::core {

std::string deg_to_dms(double value_deg, std::string_view kind) {
  if (!std::isfinite(value_deg)) return fmt::format("{}", value_deg);
  // Taken from the sign before abs() drops it; zero counts as N or E.
  const char* hemisphere =
      kind == "lat" ? (value_deg >= 0 ? "N" : "S") : (value_deg >= 0 ? "E" : "W");
  const double v = std::abs(value_deg);
  double d = std::floor(v);
  double m = std::floor((v - d) * 60.0);
  double s = (v - d - m / 60.0) * 3600.0;
  // Rounding of the subtraction can leave a hair below zero; it must not print as "-0.0000".
  if (s < 0.0) s = 0.0;
  // From here four decimals would round to 60.0000. For 9.99999999 the parts are 9, 59 and
  // 59.999964, and the carry through minutes into degrees gives 10° 00' 00.0000".
  if (s >= 59.99995) {
    s = 0.0;
    m += 1.0;
    if (m >= 60.0) {
      m = 0.0;
      d += 1.0;
    }
  }
  return fmt::format("{:.0f}° {:02.0f}' {:07.4f}\" {}", d, m, s, hemisphere);
}

std::array<std::string, 3> format_position(const Vec3& ecef, std::string_view mode) {
  if (mode == "xyz") {
    return {fmt::format("{:.4f} m", ecef.x()), fmt::format("{:.4f} m", ecef.y()),
            fmt::format("{:.4f} m", ecef.z())};
  }
  const Geodetic g = ecef_to_geodetic(ecef);
  std::string height = fmt::format("{:.4f} m", g.height);
  if (mode == "deg") {
    return {fmt::format("{:.9f}°", g.lat_deg()), fmt::format("{:.9f}°", g.lon_deg()),
            std::move(height)};
  }
  return {deg_to_dms(g.lat_deg(), "lat"), deg_to_dms(g.lon_deg(), "lon"), std::move(height)};
}

}  // namespace corvane::core
