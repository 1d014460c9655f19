// The checks that can show a whole flight is wrong, each giving one IntegrityFinding
// (integrity.h): the base and rover files' time stamps against the satellites, the base position
// in use against the base file's own single-point average, and the camera positions against the
// aircraft's own positions of the trigger file.
//
// The bounds are stated beside each check. Positions ECEF on WGS-84 in metres, times in seconds.
// The finding functions are pure and never throw; sample_epochs reads a file and throws
// corvane::Error when it cannot be opened. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/frames.h"
#include "mark/mrk.h"
#include "pipeline/base_position.h"
#include "pipeline/integrity.h"
#include "ppk/events_types.h"
#include "ppk/time_fit.h"
#include "rinex/observation.h"

namespace corvane::pipeline {

// Up to `max_epochs` epochs of an observation file, one every `spacing_s` seconds from its start.
std::vector<rinex::EpochObs> sample_epochs(const std::filesystem::path& obs,
                                           double spacing_s = 10.0, int max_epochs = 12);

// Time stamps: refused whenever a shift of the stamps fits the satellites and the stamps do not
// (a stamp error of a tenth of a second already moves a flight by tens of metres); not checked
// when no shift within ppk::TIME_FIT_MAX_OFFSET_S fits. `which` is BaseTime or RoverTime.
IntegrityFinding time_finding(IntegrityCheck which, const std::string& file_name,
                              const std::optional<ppk::TimeFit>& fit);

// Distance from the base position in use to the base file's own single-point average: up to
// BASE_WARN_DIFFERENCE_M passed, up to BASE_REFUSE_DIFFERENCE_M a warning, beyond refused (or
// overridden when the user accepted the position). A refusal names both positions and says which
// slip brings the user's position within BASE_REFUSE_DIFFERENCE_M: latitude and longitude
// swapped, the height's sign, or both; else the likely causes.
inline constexpr double BASE_REFUSE_DIFFERENCE_M = 50.0;
struct BasePositionInUse {
  core::Vec3 antenna_ecef = core::Vec3::Zero();  // what the flight is solved against
  BaseSource source = BaseSource::Header;
  std::optional<core::Vec3> mark_ecef;           // the user's ground mark
  double antenna_height = 0.0;                   // above the mark, m
};
IntegrityFinding base_position_finding(const std::string& base_file,
                                       const BasePositionInUse& in_use,
                                       const std::optional<OwnPosition>& own, bool accepted);

// The aircraft's own positions (trigger file Lat/Lon/Ellh with the receiver's flag Q: 50 RTK
// fixed, 34 float, 16 single point, 0 none; any other flag counts as single point) against our
// camera positions of the same triggers. A constant difference is allowed (the aircraft's own
// RTK base or datum may differ from ours): up to AIRCRAFT_OFFSET_WARN_M said nothing of (three
// times that horizontally for a single-point aircraft), up to AIRCRAFT_OFFSET_REFUSE_M
// horizontally and AIRCRAFT_HEIGHT_OFFSET_M in height a warning (heights may be given above the
// geoid rather than the ellipsoid, by up to about 110 m), beyond refused (overridden when the
// user accepted the base position). Around
// that constant, each trigger may differ by its flag's spread plus three of our 3-D sigmas plus
// twice the camera lever arm (the aircraft may give the antenna, not the camera); more than
// max(1, 5 %) triggers beyond refuses the flight, fewer is a warning naming them.
inline constexpr double AIRCRAFT_SPREAD_FIXED_M = 0.5;
inline constexpr double AIRCRAFT_SPREAD_FLOAT_M = 2.0;
inline constexpr double AIRCRAFT_SPREAD_SINGLE_M = 10.0;
inline constexpr double AIRCRAFT_OFFSET_WARN_M = 5.0;
inline constexpr double AIRCRAFT_OFFSET_REFUSE_M = 50.0;
inline constexpr double AIRCRAFT_HEIGHT_OFFSET_M = 150.0;
inline constexpr std::size_t AIRCRAFT_MIN_TRIGGERS = 3;
IntegrityFinding aircraft_finding(std::span<const ppk::EventSolution> events,
                                  std::span<const mark::TriggerEvent> triggers, bool accepted);

// The finding's line for the console and the job's warning list: "<flight>: <English text>".
std::string finding_line(const std::string& flight, const IntegrityFinding& finding);

}  // namespace corvane::pipeline
