// A positioned camera trigger: where the camera was when the photo was taken.
//
// Latitude and longitude in degrees on WGS-84, heights and standard deviations in metres, time in
// GPS seconds of week plus the GPS week (not rolled over) so that triggers on either side of a week
// boundary keep their order. A plain value; safe to copy and share read-only across threads.
#pragma once

#include <optional>

#include "ppk/solution_epoch.h"

namespace corvane::ppk {

struct EventSolution {
  int seq = 0;                         // the trigger's sequence number
  double time_tow = 0.0;               // GPS seconds of week of the trigger
  double lat = 0.0;                    // camera latitude, degrees
  double lon = 0.0;                    // camera longitude, degrees
  double height_ell = 0.0;             // camera ellipsoidal height, m
  std::optional<double> height_ortho;  // orthometric height, absent without a geoid
  SolutionStatus status = NONE;        // carried over from the track
  double sigma_h = 0.0;                // horizontal standard deviation, m
  double sigma_v = 0.0;                // vertical standard deviation, m
  double interpolation_gap = 0.0;      // time between the two track epochs used, s
  double sigma_e = 0.0;                // east standard deviation, m
  double sigma_n = 0.0;                // north standard deviation, m
  int week = 0;                        // GPS week of the trigger (continuous time with time_tow)
  int nsats = 0;                       // satellites of the track epochs used (the fewer)
  int nfixed = 0;                      // fixed ambiguities of the track epochs used (the fewer)
  double ratio = 0.0;                  // LAMBDA ratio of the track epochs used (the lower)
  // The trigger lies outside the solved track (more than half an epoch interval beyond its ends,
  // or inside a gap longer than the track may be bridged): status none, never tagged.
  bool outside_track = false;

  // Continuous GPS seconds since the GPS origin; the key for ordering events in time.
  double gps_seconds() const { return week * 604800.0 + time_tow; }
};

}  // namespace corvane::ppk
