// One solved rover epoch of the kinematic engine, and the four status texts with their ranking.
//
// Positions are ECEF on WGS-84 in metres; standard deviations are East, North, Up in metres.
// The float shadow (float_position, float_std_enu) and the code-only spp_position are absent only
// in epochs built by hand; the effective_* accessors then fall back to position and std_enu, as
// an epoch created without them means exactly that. A plain value, safe to share read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/frames.h"
#include "core/gps_time.h"

namespace corvane::ppk {

// Status texts, best first.
inline constexpr std::string_view FIXED = "fixed";
inline constexpr std::string_view FLOAT = "float";
inline constexpr std::string_view SINGLE = "single";
inline constexpr std::string_view NONE = "none";

// Tier of a status text: fixed 0, float 1, single 2, none (and any other text) 3. Lower is better.
constexpr int status_rank(std::string_view status) {
  if (status == FIXED) return 0;
  if (status == FLOAT) return 1;
  if (status == SINGLE) return 2;
  return 3;
}

struct SolutionEpoch {
  core::GPSTime time;                         // rover epoch time
  core::Vec3 position = core::Vec3::Zero();   // reported antenna position (zeros for none)
  std::string status = std::string(NONE);     // "fixed", "float", "single" or "none"
  int nsats = 0;                              // satellites in the DD set (SPP's for single)
  double ratio = 0.0;                         // last LAMBDA ratio computed in this epoch
  int nfixed = 0;                             // DD ambiguities fixed (0 unless fixed)
  core::Vec3 std_enu = core::Vec3::Zero();    // m, East North Up of position
  double pdop = 0.0, hdop = 0.0, vdop = 0.0;  // DOPs of the epoch's SPP
  std::optional<core::Vec3> float_position;   // float solution (absent: position)
  std::optional<core::Vec3> float_std_enu;    // its standard deviations (absent: std_enu)
  std::optional<core::Vec3> spp_position;     // code-only position (absent: position)

  const core::Vec3& effective_float_position() const {
    return float_position ? *float_position : position;
  }
  const core::Vec3& effective_float_std_enu() const {
    return float_std_enu ? *float_std_enu : std_enu;
  }
  const core::Vec3& effective_spp_position() const {
    return spp_position ? *spp_position : position;
  }
};

}  // namespace corvane::ppk
