/*
 * Reduces a trigger or a track epoch to a status and two sigmas, so that one overload decides for
 * both.
 */
#include "ppk/accuracy.h"

#include <cmath>

namespace corvane::ppk {

bool at_survey_accuracy(SolutionStatus status, double sigma_h, double sigma_v) {
  if (status != FIXED && status != FLOAT) return false;
  // Written so that a NaN sigma fails.
  return std::hypot(sigma_h, sigma_v) <= SURVEY_SIGMA_3D_M;
}

bool at_survey_accuracy(const EventSolution& event) {
  return at_survey_accuracy(event.status, event.sigma_h, event.sigma_v);
}

// East and north are first joined into one horizontal sigma: 0.3 m and 0.4 m give 0.5 m.
bool at_survey_accuracy(const SolutionEpoch& epoch) {
  return at_survey_accuracy(epoch.status, std::hypot(epoch.std_enu.x(), epoch.std_enu.y()),
                            epoch.std_enu.z());
}

double sigma_3d(const EventSolution& event) {
  return std::hypot(event.sigma_h, event.sigma_v);
}

}  // namespace corvane::ppk
