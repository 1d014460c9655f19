// Plain-text forms of a solved track and of its positioned triggers, one line per epoch or
// trigger, for loading into other tools (spreadsheets, GIS, photogrammetry software).
//
// Columns, separated by spaces: GPS week, GPS seconds of week, UTC date and time
// (YYYY-MM-DDThh:mm:ss.sss), latitude and longitude (degrees, WGS-84, 9 decimals), ellipsoidal
// height (m), status ("fixed", "float", "single", "none"), satellites in the solution, fixed
// ambiguities, LAMBDA ratio, standard deviations East, North, Up (m). The trigger form adds the
// delivered height (m; orthometric on `geoid` when the trigger has one, else ellipsoidal: the
// height of the photo copies, named in a comment line), the trigger's sequence number and the
// photo copy's file name ("-" when no photo took it) after the shared columns; the name is the rest
// of the line, as it may hold spaces. Lines starting with '%' are comments and the column header.
// Numbers use a point and no grouping whatever the locale. Epochs with status none carry no
// position and are left out of the track. Pure functions; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crs.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"

namespace corvane::ppk {

struct NamedTrigger {
  const EventSolution* event = nullptr;
  std::string photo;  // file name of the photo copy, empty when none
};

std::string track_text(std::span<const SolutionEpoch> track, std::string_view flight);
// With `crs`, the latitude and longitude columns hold that system's two coordinates (in its axis
// order; metres with 4 decimals for a projected one) and height_ell the height on its ellipsoid,
// as a comment line says.
std::string triggers_text(std::span<const NamedTrigger> triggers, std::string_view flight,
                          std::string_view geoid = {}, const core::CrsTransform* crs = nullptr);

}  // namespace corvane::ppk
