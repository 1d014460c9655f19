// Signal delays of the atmosphere for code positioning: the Saastamoinen troposphere with a
// standard atmosphere, and the broadcast Klobuchar ionosphere of GPS.
//
// Angles in radians, heights in metres above the ellipsoid, delays in metres of range. Inputs out
// of range are clamped as documented per function; nothing throws or allocates. Pure functions:
// safe from any thread.
#pragma once

#include <span>

#include "core/gps_time.h"

namespace corvane::ppk {

// Slant tropospheric delay for a standard atmosphere with 70 % relative humidity. Elevations below
// 1 degree are taken as 1 degree; the height is clamped into [0, 11000] m. The bending term's
// factor B falls with height as Saastamoinen tabulated it: a constant one would leave a base
// 500 m above the rover about 3 cm of differential delay at 10 degrees elevation.
double tropo_saastamoinen(double elevation, double height);

// Saastamoinen's correction factor B (hPa) at an ellipsoidal height (m), clamped into 0-5 km.
double saastamoinen_b(double height);

// L1 ionospheric delay of the broadcast model (IS-GPS-200) from the four alpha and beta terms;
// 0.0 when either list has fewer than 4 terms. `t` gives the GPS seconds of week.
double iono_klobuchar(std::span<const double> alpha, std::span<const double> beta,
                      const core::GPSTime& t, double lat, double lon, double elevation,
                      double azimuth);

}  // namespace corvane::ppk
