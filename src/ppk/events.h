// Camera trigger positioning: interpolates the solved antenna track at every trigger instant,
// carries the track's status and uncertainty over, applies the antenna-to-camera lever arm and
// adds the orthometric height from a geoid model when one is given.
//
// Times are continuous GPS time (week and seconds of week), so a track and triggers that cross a
// week boundary keep their order. Positions ECEF in metres; results in degrees and metres.
// A trigger is positioned only on the solved track: between two track epochs at most `max_gap`
// apart (interpolated; across missing epochs, more than 1.5 epoch intervals, at best float with
// the error a change of speed could cause added to its sigma), on an epoch, or at most half an
// epoch interval (the median spacing of the solutions) beyond the first or last epoch (carried
// along the end segment, at best float, its sigma grown the same way). Any other trigger is outside
// the solved track: status none and `outside_track`, never tagged. Bad input never throws. Pure
// functions, safe from any thread.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/geoid.h"
#include "mark/mrk.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"

namespace corvane::ppk {

// Tier of a status for events: fixed 0, float 1, single 2, none 3.
constexpr int kQualityOrder(SolutionStatus status) {
  return status_rank(status);
}

// One EventSolution per trigger in the triggers' order; empty when the track (the solutions of
// status fixed, float or single, ascending in time) is empty. `geoid` may be null.
std::vector<EventSolution> solve_events(std::span<const SolutionEpoch> solutions,
                                        std::span<const mark::TriggerEvent> triggers,
                                        const core::GeoidModel* geoid = nullptr,
                                        double max_gap = 4.0, bool apply_lever_arm = true);

// (horizontal, vertical) RMSE in metres over the events whose status is not none: the root mean
// square of sigma_h and of sigma_v; (0, 0) when there is none.
std::pair<double, double> rmse_estimate(std::span<const EventSolution> events);

}  // namespace corvane::ppk
