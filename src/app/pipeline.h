// The multi-flight pipeline: one job (flights, bases, navigation files, options) in, solved tracks
// and positioned triggers out, with a single 0-to-1 progress bar across every flight and stage.
//
// run_pipeline runs on the caller's thread and calls the progress callback only there. When at
// least two flights have a base and the machine has more than one CPU, each flight is solved in a
// fresh worker process of this executable (at most one per CPU); otherwise flights are solved in
// turn on the calling thread. A "stop" answer cancels at the next checkpoint and returns a result
// marked cancelled; every other failure throws corvane::Error naming the problem. No worker
// process outlives the call, on any path.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/frames.h"
#include "lidar/lidar_set.h"
#include "photos/quality.h"
#include "photos/tagger.h"
#include "ppk/engine_config.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"
#include "rinex/antex.h"
#include "rinex/nav.h"

namespace corvane::i18n {
class Translator;
}

namespace corvane::app {

inline const std::array<std::string, 10> FLIGHT_COLORS = {
    "#14b8a6", "#0ea5e9", "#f59e0b", "#a855f7", "#ef4444",
    "#22c55e", "#eab308", "#ec4899", "#06b6d4", "#f97316"};

struct FlightSpec {
  std::string name;
  std::optional<std::filesystem::path> rover_obs;
  std::optional<std::filesystem::path> base_obs;
  core::Vec3 base_marker_ecef = core::Vec3::Zero();
  std::array<double, 3> base_antenna_hen{0.0, 0.0, 0.0};  // height, east, north (m)
  std::vector<std::filesystem::path> mrk_files;
  std::vector<std::filesystem::path> photos;
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;
  std::string rover_antenna;
  std::vector<lidar::LidarSet> lidar_sets;
  std::vector<std::filesystem::path> raw_rover;
};

struct MultiJob {
  std::vector<FlightSpec> flights;
  std::vector<std::filesystem::path> nav_files;
  std::filesystem::path output_dir;
  std::string project_name = "Survey";
  ppk::EngineConfig engine;
  bool quality_filter = false;
  double blur_floor = 25.0;
  bool apply_tg20 = false;
  bool ortho_preview = true;
  bool kml = false;
  std::shared_ptr<const rinex::AntexTable> antex;
  bool separate_by_flight = true;
  // Where `antex` came from, so that worker processes load the same table: the file given by
  // the user, or absent for the program's default table.
  std::optional<std::filesystem::path> antex_path;
};

using StatusCountMap = ppk::StatusCounts;

struct FlightResult {
  std::string name;
  std::string color;
  std::vector<ppk::SolutionEpoch> solutions;
  std::vector<ppk::EventSolution> events;
  StatusCountMap counts;
  core::Vec3 base_ecef = core::Vec3::Zero();
  std::optional<double> base_ortho;
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;
  std::string base_file;
  double base_antenna_height = 0.0;
  double airborne_min = 0.0;
  double logging_min = 0.0;
  double baseline_m = 0.0;
  std::optional<double> fwd_overlap;
  std::optional<double> side_overlap;
  double mean_agl = 0.0;
  double mean_pdop = 0.0;
  // GNSS diagnostics of the flight; filled once the diagnostics collector is part of the build.
  std::optional<nlohmann::json> diagnostics;
  std::vector<nlohmann::json> lidar;
};

struct MultiResult {
  std::vector<FlightResult> flights;
  std::optional<photos::TagResult> tags;      // combined tagging result of every flight
  std::vector<photos::PhotoQuality> quality;  // screening results of every flight
  std::optional<std::filesystem::path> report_html;
  StatusCountMap counts;
  double duration_s = 0.0;
  bool cancelled = false;

  std::size_t total_events() const;
};

// (fraction in [0, 1], information) -> continue?
using ProgressFn = std::function<bool(double, const nlohmann::json&)>;

MultiResult run_pipeline(MultiJob& job, const i18n::Translator& translator,
                         const ProgressFn& progress = {});

// ---- solving one flight (a worker process or the calling thread) ------------------------------

struct SolveOutput {
  std::size_t index = 0;
  FlightResult result;
  std::map<std::string, std::string> header_fields;  // marker_name, receiver_type, antenna_type
  core::Vec3 antenna_ecef = core::Vec3::Zero();
};

// Progress of one flight's solve: (fraction, counts); the answer is not examined.
using FlightProgress = std::function<void(double, const StatusCountMap&)>;

SolveOutput _solve_flight_worker(std::size_t index, const FlightSpec& spec,
                                 const rinex::NavData& nav, const ppk::EngineConfig& config,
                                 const rinex::AntexTable* antex,
                                 const std::vector<std::filesystem::path>& nav_paths,
                                 const FlightProgress& progress);

// Refuses (corvane::Error naming the folder) a job whose output folder, a flight's output
// subfolder or its culled-photo folder is one of that flight's source folders: results must never
// land among the inputs.
void _check_output_not_source(const MultiJob& job);

// The folder for culled photos: the output folder's sibling named after it plus "_ayiklanan".
std::filesystem::path culled_folder(const std::filesystem::path& output_dir);

// Worker count rule: max(1, min(flights with a base, cpus)), cpus 4 when unknown.
int _parallel_workers(int flights_with_base, std::optional<int> cpus);

// Registers the "solve_flight" worker task (called by the entry before the worker check).
void register_pipeline_workers();

// Serialised forms used on the worker pipe (also handy for tests).
nlohmann::json to_json(const FlightSpec& spec);
FlightSpec flight_spec_from_json(const nlohmann::json& j);
nlohmann::json to_json(const ppk::SolutionEpoch& s);
ppk::SolutionEpoch solution_from_json(const nlohmann::json& j);
nlohmann::json to_json(const ppk::EngineConfig& c);
ppk::EngineConfig engine_config_from_json(const nlohmann::json& j);

}  // namespace corvane::app
