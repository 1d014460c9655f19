// The worker messages: the one place where the fields of a solve task and of its answer are
// listed, both for the worker process (CBOR frames, see worker.h) and for tests.
//
// Numbers travel as CBOR numbers, which keep every double bit for bit, so a flight solved in a
// worker process equals the same flight solved in-process. Parsing throws nlohmann::json errors on
// a malformed message (a broken worker, never user input). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/job.h"
#include "ppk/engine_config.h"
#include "ppk/solution_epoch.h"
#include "rinex/nav.h"

namespace corvane::pipeline {

// One flight's solve: what the solver needs besides the files it reads itself.
struct SolveTask {
  std::size_t index = 0;  // job index of the flight
  FlightSpec spec;
  rinex::NavData nav;      // the job's navigation pool
  rinex::NavData own_nav;  // the flight's own navigation files (empty when none)
  ppk::EngineConfig engine;
  std::optional<std::filesystem::path> antex_path;  // absent: the program's default table
  bool use_antex = false;
};

// The answer of one flight's solve.
struct SolvedFlight {
  std::size_t index = 0;
  std::vector<ppk::SolutionEpoch> solutions;
  ppk::StatusCounts counts;
  double logging_min = 0.0;
  std::map<std::string, std::string> header_fields;  // marker_name, receiver_type, antenna_type
  core::Vec3 antenna_ecef = core::Vec3::Zero();
  std::optional<nlohmann::json> diagnostics;  // GNSS diagnostics of the flight
};

nlohmann::json to_json(const FlightSpec& spec);
FlightSpec flight_spec_from_json(const nlohmann::json& j);
nlohmann::json to_json(const ppk::SolutionEpoch& s);
ppk::SolutionEpoch solution_from_json(const nlohmann::json& j);
nlohmann::json to_json(const ppk::EngineConfig& c);
ppk::EngineConfig engine_config_from_json(const nlohmann::json& j);
nlohmann::json to_json(const rinex::NavData& nav);
rinex::NavData nav_from_json(const nlohmann::json& j);
nlohmann::json to_json(const ppk::StatusCounts& c);  // {"fixed": n, "float": n, ...}
ppk::StatusCounts counts_from_json(const nlohmann::json& j);
nlohmann::json to_json(const SolveTask& t);
SolveTask solve_task_from_json(const nlohmann::json& j);
nlohmann::json to_json(const SolvedFlight& s);
SolvedFlight solved_flight_from_json(const nlohmann::json& j);

// The engine options a user sets, read from a settings object by their field names: present keys
// of the right type replace the values in `config`, anything else is left as it is.
void apply_user_engine_options(const nlohmann::json& settings, ppk::EngineConfig& config);

}  // namespace corvane::pipeline
