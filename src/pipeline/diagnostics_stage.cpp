/*
 * Reduces the solved track to samples labelled with their status names, then combines them with
 * the rover epochs, fetched by number on request, into diagnostics returned as JSON.
 */
#include "pipeline/diagnostics_stage.h"

#include "report/diagnostics.h"

namespace corvane::pipeline {

nlohmann::json flight_diagnostics(const rinex::ObsEpochIndex& rover,
                                  std::span<const ppk::SolutionEpoch> solutions,
                                  const rinex::NavData& nav, const core::Vec3& base_ecef,
                                  std::string_view systems) {
  const auto samples = report::solution_samples(
      solutions, [](const ppk::SolutionEpoch& s) { return ppk::status_name(s.status); });
  // Built from the same index as the times passed below, so that epoch k matches time k; the
  // callback holds it by reference.
  rinex::ObsEpochWalk walk(rover);
  return report::to_json(report::collect_diagnostics(
      rover.times(), [&](std::size_t k) { return walk.at(k); }, samples, nav, base_ecef, systems));
}

}  // namespace corvane::pipeline
