// The diagnostics stage: GNSS diagnostics of a flight from its rover file (walked once more
// through the index the solver used, so the epochs are never held) and the solved track, in the
// wire and report form. Runs where the solve runs (the calling thread or the flight's worker
// process). Throws corvane::Error when the rover file can no longer be opened.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "ppk/solution_epoch.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace corvane::pipeline {

nlohmann::json flight_diagnostics(const rinex::ObsEpochIndex& rover,
                                  std::span<const ppk::SolutionEpoch> solutions,
                                  const rinex::NavData& nav, const core::Vec3& base_ecef,
                                  std::string_view systems);

}  // namespace corvane::pipeline
