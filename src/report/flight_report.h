// What the processing report shows of one flight: the solved track and triggers, the status
// counts, the base station and the flight figures, and the GNSS diagnostics. Filled by the
// pipeline from a flight result; a plain value, safe to share read-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"
#include "report/diagnostics.h"

namespace corvane::report {

struct FlightReport {
  std::string name;
  std::string color;  // "#" and six hex digits
  std::vector<ppk::SolutionEpoch> solutions;
  std::vector<ppk::EventSolution> events;
  std::vector<std::string> event_photos;  // the photo copy of each event (parallel; "" when none)
  std::map<std::string, int> counts;  // solution epochs per status text
  core::Vec3 base_ecef = core::Vec3::Zero();
  std::optional<double> base_ortho;
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;
  std::string base_file;
  // Full path of the base observation file: two bases of the same file name from two days are
  // two stations. Empty when unknown.
  std::string base_path;
  double base_antenna_height = 0.0;
  std::string base_source;                 // "header", "user", "table" (empty: not known)
  std::optional<double> base_mark_height;  // ellipsoidal height of the user's ground mark, m
  bool base_antenna_calibrated = false;
  bool rover_antenna_calibrated = false;
  std::size_t photos_total = 0;   // photos of the flight
  std::size_t photos_tagged = 0;  // copies made
  std::size_t photos_coarse = 0;  // copies not at survey accuracy (ppk::at_survey_accuracy)
  double airborne_min = 0.0;
  double logging_min = 0.0;
  double baseline_m = 0.0;
  std::optional<double> fwd_overlap;
  std::optional<double> side_overlap;
  double mean_agl = 0.0;
  double mean_pdop = 0.0;
  std::optional<Diagnostics> diagnostics;
  std::vector<nlohmann::json> lidar;
  // The checks of the whole flight: (outcome "passed", "not_checked", "warning", "refused" or
  // "overridden", the sentence in the report's language), in the order they ran.
  std::vector<std::pair<std::string, std::string>> checks;
  std::size_t photos_refused = 0;  // photos of a flight a check refused (none tagged)
};

}  // namespace corvane::report
