// Survey accuracy: the one definition of a position good enough to survey with. Every count,
// colour, exit status, verdict and tag that speaks of survey accuracy asks this function, so
// that a status word means the same in the console, the report, the import files and the photo.
//
// A position is at survey accuracy when its carrier-phase status is fixed or float and its own
// 3-D standard deviation, √(σE² + σN² + σU²) = √(σh² + σv²), is at most SURVEY_SIGMA_3D_M.
// Single-point and unsolved positions never are, whatever their sigma. A sigma that is not a
// number fails. Pure functions; safe from any thread.
#pragma once

#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"

namespace corvane::ppk {

// Largest 3-D standard deviation (m) of a position at survey accuracy.
inline constexpr double SURVEY_SIGMA_3D_M = 1.0;

// The definition: status fixed or float, and √(σh² + σv²) ≤ SURVEY_SIGMA_3D_M (metres).
bool at_survey_accuracy(SolutionStatus status, double sigma_h, double sigma_v);

// The same for a positioned trigger (its sigma_h and sigma_v) and a track epoch (its std_enu).
bool at_survey_accuracy(const EventSolution& event);
bool at_survey_accuracy(const SolutionEpoch& epoch);

// 3-D standard deviation of a positioned trigger, m.
double sigma_3d(const EventSolution& event);

}  // namespace corvane::ppk
