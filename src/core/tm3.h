// The Turkish 3-degree Transverse Mercator grid (TM3) used to enter and show base coordinates.
//
// Ellipsoid GRS80, central meridians 27..45 degrees east every 3 degrees, scale 1 on the central
// meridian, false easting 500000 m, latitude of origin 0. Forward and inverse are the classic
// power series in A = dlon cos(lat) (to A^6, e^6) and D = x / N1 (to D^6); a round trip stays well
// under a millimetre within a zone. Latitude/longitude in radians, meridians in degrees, grid
// values in metres. Non-finite input gives non-finite output; nothing throws. Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <utility>

namespace corvane::core {

inline constexpr std::array<double, 7> kTm3ZoneMeridians = {27, 30, 33, 36, 39, 42, 45};
inline constexpr double kTm3K0 = 1.0;
inline constexpr double kTm3FalseEasting = 500000.0;
inline constexpr double kTm3FalseNorthing = 0.0;

// The zone meridian nearest to lon_deg; a tie goes to the western one. No range check: any
// longitude gets one of the seven meridians.
double nearest_tm3_zone(double lon_deg);

// (easting, northing) in metres of a latitude/longitude on the given central meridian. The
// longitude difference is first wrapped into [-pi, pi].
std::pair<double, double> geodetic_to_tm3(double lat, double lon, double central_meridian_deg);

// (latitude, longitude) in radians of a grid position on the given central meridian; the
// longitude is not wrapped.
std::pair<double, double> tm3_to_geodetic(double easting, double northing,
                                          double central_meridian_deg);

}  // namespace corvane::core
