// What a job delivered of the photos it was given, counted once for the console, the report,
// the window and the exit status: every photo of every flight, also of flights refused by a check,
// not solved or left out by the caller, against the copies at survey accuracy
// (ppk::at_survey_accuracy). Pure; safe from any thread.
#pragma once

#include <cstddef>

#include "pipeline/job.h"

namespace corvane::pipeline {

struct PhotoTally {
  std::size_t total = 0;     // photos given: all flights' plus those left out by the caller
  std::size_t tagged = 0;    // copies made (culled copies included)
  std::size_t survey = 0;    // copies at survey accuracy
  std::size_t below = 0;     // copies not at survey accuracy (tagged - survey)
  std::size_t refused = 0;   // photos of flights an integrity check refused
  std::size_t left_out = 0;  // photos of flights the caller could not put into the job
  std::size_t untagged() const { return total - tagged; }
  // Every photo given was delivered at survey accuracy (and there was at least one).
  bool all_at_survey_accuracy() const { return total > 0 && survey == total; }
};

PhotoTally tally_photos(const MultiResult& result);

// Whether the job may end as passed: nothing missing, no flight refused, and no delivered photo
// without survey accuracy.
bool job_passed(const MultiResult& result);

}  // namespace corvane::pipeline
