/*
 * Converts between geodetic coordinates and transverse Mercator plane coordinates on the GRS80
 * ellipsoid, using truncated power series in both directions. Latitudes and longitudes are in
 * radians, while central meridians and the zone lookup use degrees. A caller can pick a meridian
 * with nearest_tm3_zone, and must pass the same one to both conversions for a point to come back.
 * The forward direction returns easting first, the inverse latitude first.
 */
#include "core/tm3.h"

#include <cmath>

#include "core/constants.h"
#include "core/frames.h"

namespace corvane::core {

namespace {

constexpr double kA = GRS80_A;
constexpr double kE2 = GRS80_E2;
constexpr double kE4 = kE2 * kE2;
constexpr double kE6 = kE4 * kE2;
// Second eccentricity squared, derived from the first.
constexpr double kEp2 = kE2 / (1.0 - kE2);
// Leading coefficient of the meridian distance series, shared by forward and inverse.
constexpr double kM1 = 1.0 - kE2 / 4.0 - 3.0 * kE4 / 64.0 - 5.0 * kE6 / 256.0;

// Meridian distance from the equator to latitude phi.
double meridian_distance(double phi) {
  // Series cut off after the e^6 terms. The sines vanish at the equator and at the poles, so phi =
  // 0 gives 0 and phi = pi/2 gives kA * kM1 * pi/2. The result is negative in the south.
  return kA * (kM1 * phi -
               (3.0 * kE2 / 8.0 + 3.0 * kE4 / 32.0 + 45.0 * kE6 / 1024.0) * std::sin(2.0 * phi) +
               (15.0 * kE4 / 256.0 + 45.0 * kE6 / 1024.0) * std::sin(4.0 * phi) -
               (35.0 * kE6 / 3072.0) * std::sin(6.0 * phi));
}

}  // namespace

double nearest_tm3_zone(double lon_deg) {
  double best = kTm3ZoneMeridians[0];
  double best_distance = std::abs(best - lon_deg);
  for (double meridian : kTm3ZoneMeridians) {
    const double distance = std::abs(meridian - lon_deg);
    // The strict comparison keeps the earlier table entry on a tie, and the first entry for NaN.
    // Distances are not wrapped at 360 degrees, so lon_deg must use the table's range.
    if (distance < best_distance) {
      best = meridian;
      best_distance = distance;
    }
  }
  return best;
}

std::pair<double, double> geodetic_to_tm3(double lat, double lon, double central_meridian_deg) {
  double dlon = lon - central_meridian_deg * DEG2RAD;
  // Folds the difference into one turn, because the series holds only near the meridian. For
  // longitude 387 and meridian 30 degrees, 357 becomes 357 - 360 = -3. Differences already in
  // range skip the arithmetic and its rounding.
  if (std::isfinite(dlon) && (dlon < -PI || dlon > PI))
    dlon -= 2.0 * PI * std::floor((dlon + PI) / (2.0 * PI));
  const double s = std::sin(lat), c = std::cos(lat), t = std::tan(lat);
  const double n = kA / std::sqrt(1.0 - kE2 * s * s);
  const double tt = t * t;
  const double cc = kEp2 * c * c;
  // Easting uses odd powers of a and northing even ones, so points mirrored about the central
  // meridian share a northing. On the meridian itself a is 0, leaving the false easting and the
  // scaled meridian distance.
  const double a = dlon * c;
  const double a2 = a * a, a3 = a2 * a, a4 = a3 * a, a5 = a4 * a, a6 = a5 * a;
  const double m = meridian_distance(lat);
  constexpr double m0 = 0.0;
  const double x = kTm3K0 * n *
                   (a + (1.0 - tt + cc) * a3 / 6.0 +
                    (5.0 - 18.0 * tt + tt * tt + 72.0 * cc - 58.0 * kEp2) * a5 / 120.0);
  const double y =
      kTm3K0 * (m - m0 +
                n * t *
                    (a2 / 2.0 + (5.0 - tt + 9.0 * cc + 4.0 * cc * cc) * a4 / 24.0 +
                     (61.0 - 58.0 * tt + tt * tt + 600.0 * cc - 330.0 * kEp2) * a6 / 720.0));
  return {x + kTm3FalseEasting, y + kTm3FalseNorthing};
}

std::pair<double, double> tm3_to_geodetic(double easting, double northing,
                                          double central_meridian_deg) {
  constexpr double m0 = 0.0;
  const double x = easting - kTm3FalseEasting;
  const double y = northing - kTm3FalseNorthing;
  const double m = m0 + y / kTm3K0;
  // Dividing by the same kA * kM1 as the forward series turns the distance into an angle, which
  // the sines below correct to phi1, the latitude on the central meridian with that meridian
  // distance.
  const double mu = m / (kA * kM1);
  const double r = std::sqrt(1.0 - kE2);
  const double e1 = (1.0 - r) / (1.0 + r);
  const double e1_2 = e1 * e1, e1_3 = e1_2 * e1, e1_4 = e1_3 * e1;
  const double phi1 = mu + (3.0 * e1 / 2.0 - 27.0 * e1_3 / 32.0) * std::sin(2.0 * mu) +
                      (21.0 * e1_2 / 16.0 - 55.0 * e1_4 / 32.0) * std::sin(4.0 * mu) +
                      (151.0 * e1_3 / 96.0) * std::sin(6.0 * mu) +
                      (1097.0 * e1_4 / 512.0) * std::sin(8.0 * mu);
  // The remaining terms are all evaluated at phi1, not at the final latitude. It must stay short
  // of the poles, where t1 grows without bound and the division by c1 breaks down.
  const double s1 = std::sin(phi1), c1 = std::cos(phi1), t1 = std::tan(phi1);
  const double cc1 = kEp2 * c1 * c1;
  const double tt1 = t1 * t1;
  const double w = 1.0 - kE2 * s1 * s1;
  const double n1 = kA / std::sqrt(w);
  const double r1 = kA * (1.0 - kE2) / (w * std::sqrt(w));
  // With x = 0, d is 0 and the result is exactly phi1 and the central meridian.
  const double d = x / (n1 * kTm3K0);
  const double d2 = d * d, d3 = d2 * d, d4 = d3 * d, d5 = d4 * d, d6 = d5 * d;
  const double lat =
      phi1 -
      (n1 * t1 / r1) *
          (d2 / 2.0 - (5.0 + 3.0 * tt1 + 10.0 * cc1 - 4.0 * cc1 * cc1 - 9.0 * kEp2) * d4 / 24.0 +
           (61.0 + 90.0 * tt1 + 298.0 * cc1 + 45.0 * tt1 * tt1 - 252.0 * kEp2 - 3.0 * cc1 * cc1) *
               d6 / 720.0);
  // The sum is not folded, so a longitude given to the forward direction as 387 degrees comes back
  // as about 27.
  const double lon =
      central_meridian_deg * DEG2RAD +
      (d - (1.0 + 2.0 * tt1 + cc1) * d3 / 6.0 +
       (5.0 - 2.0 * cc1 + 28.0 * tt1 - 3.0 * cc1 * cc1 + 8.0 * kEp2 + 24.0 * tt1 * tt1) * d5 /
           120.0) /
          c1;
  return {lat, lon};
}

}  // namespace corvane::core
