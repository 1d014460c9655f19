// The diagnostics stage: GNSS diagnostics of a flight from the rover epochs the solver already
// decoded and the solved track, in the wire and report form. Runs where the solve runs (the
// calling thread or the flight's worker process); never reads a file.
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "ppk/solution_epoch.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::pipeline {

nlohmann::json flight_diagnostics(std::span<const rinex::EpochObs> rover,
                                  std::span<const ppk::SolutionEpoch> solutions,
                                  const rinex::NavData& nav, const core::Vec3& base_ecef,
                                  std::string_view systems);

}  // namespace corvane::pipeline
