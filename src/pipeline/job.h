// The job and result records of the multi-flight pipeline, and its progress callback.
//
// A MultiJob is built completely by its caller (batch mode, desktop window) and handed to
// run_pipeline; the run may change it (a converted raw log becomes a flight's rover file, LiDAR
// forces one subfolder per flight). Plain values, safe to copy; not shared while a run uses them.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crs.h"
#include "core/frames.h"
#include "core/geoid.h"
#include "core/geoid_choice.h"
#include "lidar/lidar_set.h"
#include "photos/quality.h"
#include "photos/tagger.h"
#include "pipeline/base_position.h"
#include "pipeline/env_data.h"
#include "pipeline/integrity.h"
#include "ppk/engine_config.h"
#include "ppk/events_types.h"
#include "ppk/solution_epoch.h"
#include "rinex/antex.h"

namespace corvane::pipeline {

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
  // How the base position was set up, shown in the report and the console; the ground mark when
  // the user gave one (base_marker_ecef is then the antenna reference point above it).
  BaseSource base_source = BaseSource::Header;
  std::optional<core::Vec3> base_mark_ecef;
  // Photos in the flight folder's subfolders, which are not the flight's (another tool's output
  // usually sits there); counted so that a flight without photos can say where they are.
  std::size_t photos_in_subfolders = 0;
};

// What the job needs to know about the machine (detected once by the caller).
struct JobHardware {
  std::optional<int> cpu_count;  // logical processors (absent: unknown); bounds the workers
  int io_workers = 4;            // threads of the photo pools
};

// Where the job's optional network calls go (tests point them at a loopback server).
struct JobNetwork {
  env::Sources env;
  std::optional<std::filesystem::path> pool_dir;  // the job record pool (absent: the user's)
  std::optional<std::string> server;  // upload address (absent: from settings and environment)
  core::http::Options upload_http;
};

struct MultiJob {
  std::vector<FlightSpec> flights;
  std::vector<std::filesystem::path> nav_files;
  std::filesystem::path output_dir;
  std::string project_name = "Survey";
  ppk::EngineConfig engine;
  bool quality_filter = false;
  double blur_floor = 25.0;
  // The one height datum of every output: triggers, base, copies, position files, report, KML
  // and job record all read it (ellipsoidal when it holds no geoid).
  core::VerticalDatum vertical_datum;
  // The coordinate system of the position files and the report's coordinates; absent: WGS 84
  // latitude/longitude.
  std::shared_ptr<const core::CrsTransform> crs;
  bool ortho_preview = true;
  bool kml = false;
  std::shared_ptr<const rinex::AntexTable> antex;
  bool separate_by_flight = true;
  // Where `antex` came from, so that worker processes load the same table: the file given by
  // the user, or absent for the program's default table.
  std::optional<std::filesystem::path> antex_path;
  JobHardware hardware;
  // The flight window's space weather and weather (network, best effort) and the job record in
  // the local pool: the caller decides (batch mode and the window follow the settings).
  bool environment_data = false;
  bool job_record = false;
  JobNetwork network;
  // Inputs the caller found but could not put into the job (a flight without a base, with its
  // photos), one line each: the job is incomplete and its result lists them as failures.
  std::vector<std::string> left_out;
  std::size_t left_out_photos = 0;  // the photos of those flights, counted in the job's photos
  // The user means the base position in use even where it lies far from the base file's own
  // single-point average (--accept-base-position): the flight is solved, and its verdict says so.
  bool accept_base_position = false;
};

struct FlightResult {
  std::string name;
  std::string color;
  std::vector<ppk::SolutionEpoch> solutions;
  std::vector<ppk::EventSolution> events;
  ppk::StatusCounts counts;
  core::Vec3 base_ecef = core::Vec3::Zero();
  std::optional<double> base_ortho;
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;
  std::string base_file;
  double base_antenna_height = 0.0;
  BaseSource base_source = BaseSource::Header;  // as FlightSpec::base_source
  std::optional<double> base_mark_height;  // ellipsoidal height of the user's ground mark, m
  // Whether the job's antenna table calibrates the base and the rover antenna.
  bool base_antenna_calibrated = false;
  bool rover_antenna_calibrated = false;
  // The flight's photos: all of them, tagged (copies made), and tagged with a position of only
  // metre accuracy (single-point or unsolved triggers), which is not survey accuracy.
  std::size_t photos_total = 0;
  std::size_t photos_tagged = 0;
  std::size_t photos_coarse = 0;
  // What the flight's integrity checks found, in the order they ran (see integrity.h). When one
  // refused the flight, none of its photos is tagged and all of them count here as refused.
  std::vector<IntegrityFinding> integrity;
  std::size_t photos_refused = 0;
  double airborne_min = 0.0;
  double logging_min = 0.0;
  double baseline_m = 0.0;
  std::optional<double> fwd_overlap;
  std::optional<double> side_overlap;
  double mean_agl = 0.0;
  double mean_pdop = 0.0;
  // GNSS diagnostics of the flight, in their wire and report form.
  std::optional<nlohmann::json> diagnostics;
  std::vector<nlohmann::ordered_json> lidar;  // one summary (or stem and error) per LiDAR set
};

struct MultiResult {
  std::vector<FlightResult> flights;
  std::optional<photos::TagResult> tags;      // combined tagging result of every flight
  std::vector<photos::PhotoQuality> quality;  // screening results of every flight
  // Where the deliverables went: the chosen folder, or a fresh sibling of it when the chosen one
  // holds an earlier job's results (one folder never mixes two runs).
  std::filesystem::path output_dir;
  bool output_dir_changed = false;
  std::optional<std::filesystem::path> report_html;
  std::optional<std::filesystem::path> kml;  // the coverage map, when asked for and written
  // Failures of optional outputs (preview, KML, job record, environment data, ...): the job goes
  // on, and these are shown to the user by the report, the batch summary and the window.
  std::vector<std::string> warnings;
  std::optional<env::EnvData> env;  // environment of the flight window, when fetched
  // Deliverables the job could not make (photo copies, LiDAR corrections, the report), one line
  // each naming the flight and the reason. Not empty: the job ran to its end but is incomplete.
  std::vector<std::string> failures;
  ppk::StatusCounts counts;
  double duration_s = 0.0;
  bool cancelled = false;
  // Why the installed default antenna table could not be used (it is there but unreadable or
  // empty), as "path: reason": the job ran without receiver antenna calibrations and is
  // incomplete.
  std::optional<std::string> antex_problem;
  // Photos of flights the caller left out (no base, no position): counted with the job's photos.
  std::size_t photos_left_out = 0;
  // Copies delivered without survey accuracy (ppk::at_survey_accuracy), one line per flight
  // naming them: the job cannot vouch for these positions and does not pass.
  std::vector<std::string> below_survey_accuracy;

  std::size_t total_events() const;
};

// Whether an integrity check refused the flight (its outputs were not written).
inline bool flight_refused(const FlightResult& flight) {
  return refusal(flight.integrity) != nullptr;
}

// (fraction in [0, 1], information) -> continue?
using ProgressFn = std::function<bool(double, const nlohmann::json&)>;

}  // namespace corvane::pipeline
