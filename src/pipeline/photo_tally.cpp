/*
 * Sums the per-flight photo counts into one tally and derives the pass verdict from it, the
 * failure lists and the refusals.
 */
#include "pipeline/photo_tally.h"

#include <algorithm>

namespace corvane::pipeline {

PhotoTally tally_photos(const MultiResult& result) {
  PhotoTally t;
  for (const auto& f : result.flights) {
    t.total += f.photos_total;
    t.tagged += f.photos_tagged;
    t.below += std::min(f.photos_coarse, f.photos_tagged);
    t.refused += f.photos_refused;
  }
  t.left_out = result.photos_left_out;
  t.total += t.left_out;
  t.tagged = std::min(t.tagged, t.total);
  // Computed after the caps, so the subtraction cannot wrap: 8 tagged with 3 below gives 5.
  t.survey = t.tagged - std::min(t.below, t.tagged);
  return t;
}

bool job_passed(const MultiResult& result) {
  if (!result.failures.empty() || !result.below_survey_accuracy.empty()) return false;
  if (std::any_of(result.flights.begin(), result.flights.end(), flight_refused)) return false;
  const PhotoTally t = tally_photos(result);
  // A job without photos can pass.
  return t.below == 0;
}

}  // namespace corvane::pipeline
