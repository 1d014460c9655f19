// Position display texts: degrees-minutes-seconds, decimal degrees and Cartesian XYZ.
//
// Input angles in degrees, positions ECEF on WGS-84 in metres. The texts use a point decimal
// separator whatever the user's locale. A non-finite angle gives its plain text ("nan", "inf");
// nothing here throws for bad numbers. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/frames.h"

namespace corvane::core {

// 38.4211986 of kind "lat" -> 38° 25' 16.3150" N. Kind "lat" gives N/S, any other kind E/W.
// Seconds that would show as 60.0000 roll over into the next minute (and degree).
std::string deg_to_dms(double value_deg, std::string_view kind = "lat");

// Three texts for an ECEF position: mode "xyz" gives X, Y, Z ("4115491.0889 m"); "deg" gives
// latitude and longitude with 9 decimals and "°" and the ellipsoidal height ("938.0000 m"); "dms"
// and any other mode gives deg_to_dms of latitude and longitude and the height.
std::array<std::string, 3> format_position(const Vec3& ecef, std::string_view mode);

}  // namespace corvane::core
