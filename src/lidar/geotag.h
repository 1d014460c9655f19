// Geotagging one LiDAR set: the corrected RPOS, the raw files beside it, the PPK antenna track
// ("{stem}.TALVIKPPK.pos") and a JSON summary ("{stem}.TALVIKPPK.json") in an output folder.
//
// Solutions come as parallel arrays: continuous GPS seconds, ECEF antenna positions (metres),
// statuses and optional (east, north, up) standard deviations.
// A set whose correction fails throws corvane::Error (a LidarError, from the catalogue) with the
// reason (files already linked or copied stay). Source files are only read: an output folder that
// is the set's own folder is refused before anything is written. Not for concurrent calls on the
// same output folder.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "lidar/lidar_set.h"
#include "ppk/solution_epoch.h"

namespace corvane::lidar {

// Writes the solutions whose status is fixed, float or single; returns the number of data lines.
int write_pos(const std::filesystem::path& path, const std::vector<double>& sol_t,
              const std::vector<core::Vec3>& sol_ecef,
              const std::vector<ppk::SolutionStatus>& sol_status,
              const std::vector<std::array<double, 3>>& sol_std = {});

// The correction summary, keys in their fixed order.
nlohmann::ordered_json geotag_lidar(const LidarSet& set, const std::vector<double>& sol_t,
                                    const std::vector<core::Vec3>& sol_ecef,
                                    const std::vector<ppk::SolutionStatus>& sol_status,
                                    const std::filesystem::path& out_dir, bool link = true,
                                    const std::vector<std::array<double, 3>>& sol_std = {});

// The map the pipeline records for a set whose correction failed: "stem" and "error" (the text),
// with "error_key" and "error_params" for a LidarError, so that the report can say it in its
// language (lidar_error_text).
nlohmann::ordered_json lidar_error_summary(const std::string& stem, const std::string& error);
nlohmann::ordered_json lidar_error_summary(const std::string& stem, const std::exception& error);

// The engine's solved track as the parallel arrays above (time, position, status, std_enu).
struct SolutionArrays {
  std::vector<double> t;
  std::vector<core::Vec3> ecef;
  std::vector<ppk::SolutionStatus> status;
  std::vector<std::array<double, 3>> std_enu;
};
SolutionArrays solution_arrays(std::span<const ppk::SolutionEpoch> solutions);

// Geotags the sets of one flight one after another into `out_dir` against the flight's `track`.
// A set that fails is logged as a warning with the flight's name and gives its error map; the
// other sets go on.
std::vector<nlohmann::ordered_json> geotag_lidar_sets(const std::vector<LidarSet>& sets,
                                                      const std::string& flight_name,
                                                      const SolutionArrays& track,
                                                      const std::filesystem::path& out_dir,
                                                      bool link = true);

}  // namespace corvane::lidar
