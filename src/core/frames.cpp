/*
 * Converts between ECEF, geodetic and local East/North/Up coordinates. elevation_azimuth chains
 * them: receiver to geodetic, difference vector to the local frame, then angles.
 */
#include "core/frames.h"

#include <cmath>

#include "core/constants.h"

namespace corvane::core {

double Geodetic::lat_deg() const {
  return lat * RAD2DEG;
}
double Geodetic::lon_deg() const {
  return lon * RAD2DEG;
}

Vec3 geodetic_to_ecef(double lat, double lon, double h) {
  const double sl = std::sin(lat), cl = std::cos(lat);
  const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * sl * sl);
  return {(n + h) * cl * std::cos(lon), (n + h) * cl * std::sin(lon),
          (n * (1.0 - WGS84_E2) + h) * sl};
}

Geodetic ecef_to_geodetic(const Vec3& xyz) {
  const double x = xyz.x(), y = xyz.y(), z = xyz.z();
  const double lon = std::atan2(y, x);
  const double p = std::hypot(x, y);
  // On the axis the general height formula would divide by a cosine near zero. Here n * (1 - e^2)
  // equals the polar radius, about 6356752.314 m, so a z of 6356852.314 gives height 100.
  if (p < 1e-9) {
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2);
    return {z >= 0 ? PI / 2 : -PI / 2, lon, std::abs(z) - n * (1.0 - WGS84_E2)};
  }
  auto radius = [](double lat) {
    const double s = std::sin(lat);
    return WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
  };
  // This start value is exact for a point on the ellipsoid; the loop corrects it for height.
  double lat = std::atan2(z, p * (1.0 - WGS84_E2));
  for (int i = 0; i < 10; ++i) {
    const double n = radius(lat);
    const double h = p / std::cos(lat) - n;
    const double next = std::atan2(z, p * (1.0 - WGS84_E2 * n / (n + h)));
    const bool done = std::abs(next - lat) < 1e-12;
    lat = next;
    if (done) break;
  }
  const double n = radius(lat);
  return {lat, lon, p / std::cos(lat) - n};
}

Mat3 enu_matrix(double lat, double lon) {
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  Mat3 r;
  // Rows are East, North and Up.
  r << -so, co, 0.0, -sl * co, -sl * so, cl, cl * co, cl * so, sl;
  return r;
}

Vec3 ecef_to_enu(const Vec3& v, double lat, double lon) {
  return enu_matrix(lat, lon) * v;
}

Vec3 enu_to_ecef(const Vec3& v, double lat, double lon) {
  // The matrix is a rotation, so its transpose is its inverse.
  return enu_matrix(lat, lon).transpose() * v;
}

std::pair<double, double> elevation_azimuth(const Vec3& rx, const Vec3& sat) {
  const Geodetic g = ecef_to_geodetic(rx);
  const Vec3 enu = ecef_to_enu(sat - rx, g.lat, g.lon);
  const double el = std::atan2(enu.z(), std::hypot(enu.x(), enu.y()));
  // East comes first, so the angle runs clockwise from north.
  double az = std::atan2(enu.x(), enu.y());
  if (az < 0) az += 2 * PI;
  // A tiny negative angle plus 2 pi can round to exactly 2 pi; this brings it back to 0.
  if (az >= 2 * PI) az -= 2 * PI;
  return {el, az};
}

}  // namespace corvane::core
