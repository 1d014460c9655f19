// ECEF, geodetic and local East/North/Up frames on WGS-84, and satellite elevation/azimuth.
//
// Angles in radians, lengths in metres. Pure functions, safe from any thread; never throw.
#pragma once

#include <utility>

#include <Eigen/Core>

namespace corvane::core {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

struct Geodetic {
  double lat = 0.0;     // rad
  double lon = 0.0;     // rad
  double height = 0.0;  // m above the ellipsoid
  double lat_deg() const;
  double lon_deg() const;
};

// N = a/sqrt(1 - e^2 sin^2 lat); X = (N+h) cos lat cos lon; Y = (N+h) cos lat sin lon;
// Z = (N(1-e^2)+h) sin lat.
Vec3 geodetic_to_ecef(double lat, double lon, double height);
inline Vec3 geodetic_to_ecef(const Geodetic& g) {
  return geodetic_to_ecef(g.lat, g.lon, g.height);
}

// Iterative inverse (at most 10 steps, 1e-12 rad); points on the polar axis (p < 1e-9 m) are
// answered directly with latitude +-90 degrees.
Geodetic ecef_to_geodetic(const Vec3& xyz);

// Rotation from an ECEF difference vector to (East, North, Up) at the given latitude/longitude.
Mat3 enu_matrix(double lat, double lon);
Vec3 ecef_to_enu(const Vec3& v, double lat, double lon);
Vec3 enu_to_ecef(const Vec3& v, double lat, double lon);

// (elevation, azimuth) in radians of `sat` seen from `rx`; azimuth in [0, 2 pi).
std::pair<double, double> elevation_azimuth(const Vec3& rx, const Vec3& sat);

inline constexpr double PI = 3.141592653589793238462643383279502884;
inline constexpr double DEG2RAD = PI / 180.0;
inline constexpr double RAD2DEG = 180.0 / PI;

}  // namespace corvane::core
