// One solved rover epoch of the kinematic engine, its status with the ranking, and status counts.
//
// Positions are ECEF on WGS-84 in metres; standard deviations are East, North, Up in metres.
// The float shadow (float_position, float_std_enu) and the code-only spp_position are absent only
// in epochs built by hand; the effective_* accessors then fall back to position and std_enu, as
// an epoch created without them means exactly that. A plain value, safe to share read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/frames.h"
#include "core/gps_time.h"

namespace corvane::ppk {

// Solution status, best first; the value is the tier (lower is better).
enum class SolutionStatus : std::uint8_t { Fixed = 0, Float = 1, Single = 2, None = 3 };

// Short names used throughout the engine.
inline constexpr SolutionStatus FIXED = SolutionStatus::Fixed;
inline constexpr SolutionStatus FLOAT = SolutionStatus::Float;
inline constexpr SolutionStatus SINGLE = SolutionStatus::Single;
inline constexpr SolutionStatus NONE = SolutionStatus::None;

inline constexpr std::array<SolutionStatus, 4> ALL_STATUSES = {FIXED, FLOAT, SINGLE, NONE};

// Tier of a status: fixed 0, float 1, single 2, none 3. Lower is better.
constexpr int status_rank(SolutionStatus status) {
  return static_cast<int>(status);
}

// The status's text, "fixed", "float", "single" or "none": only for outputs (summary lines, XMP,
// reports, position files).
constexpr std::string_view status_name(SolutionStatus status) {
  switch (status) {
    case SolutionStatus::Fixed:
      return "fixed";
    case SolutionStatus::Float:
      return "float";
    case SolutionStatus::Single:
      return "single";
    case SolutionStatus::None:
      break;
  }
  return "none";
}

// The status named by a text; any other text reads as none.
constexpr SolutionStatus parse_status(std::string_view text) {
  for (SolutionStatus s : ALL_STATUSES)
    if (status_name(s) == text) return s;
  return NONE;
}

// Counts of epochs (or events) per status.
struct StatusCounts {
  std::array<int, 4> n{};
  int& operator[](SolutionStatus s) { return n[static_cast<std::size_t>(s)]; }
  int operator[](SolutionStatus s) const { return n[static_cast<std::size_t>(s)]; }
  int total() const { return n[0] + n[1] + n[2] + n[3]; }
  StatusCounts& operator+=(const StatusCounts& o) {
    for (std::size_t i = 0; i < n.size(); ++i) n[i] += o.n[i];
    return *this;
  }
  bool operator==(const StatusCounts&) const = default;
};

struct SolutionEpoch {
  core::GPSTime time;                        // rover epoch time
  core::Vec3 position = core::Vec3::Zero();  // reported antenna position (zeros for none)
  SolutionStatus status = NONE;
  int nsats = 0;                              // satellites in the DD set (SPP's for single)
  double ratio = 0.0;                         // last LAMBDA ratio computed in this epoch
  int nfixed = 0;                             // DD ambiguities fixed (0 unless fixed)
  core::Vec3 std_enu = core::Vec3::Zero();    // m, East North Up of position
  double pdop = 0.0, hdop = 0.0, vdop = 0.0;  // DOPs of the epoch's SPP
  std::optional<core::Vec3> float_position;   // float solution (absent: position)
  std::optional<core::Vec3> float_std_enu;    // its standard deviations (absent: std_enu)
  std::optional<core::Vec3> spp_position;     // code-only position (absent: position)
  // s since the filter last restarted its position or all of its ambiguities (absent: unknown, as
  // in single epochs and epochs built by hand); a float young in this sense has not converged yet.
  std::optional<double> since_reset;
  // Forward minus backward pass position, East North Up in m, where both passes solved the epoch
  // (fixed or float): how far two independent solutions of the same moment lie apart.
  std::optional<core::Vec3> pass_gap_enu;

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
