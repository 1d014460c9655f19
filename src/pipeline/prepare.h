// Job preparation: everything the later stages need that comes from reading, read once.
//
// Guards the inputs (no writer of the job may replace one), refuses an output folder that is a
// flight's source folder or that cannot be created and written (core::check_output_folder), reads
// every navigation file once into the job's pool (keeping each file's data for the flights' own
// navigation), reads every trigger file once, converts raw rover logs into the job's "_rtcm_cache"
// folder, removes stale temporary files a killed job left in the output, and decides which flights
// can be solved; then checks the time stamps and the base position of each such flight
// (check_before_solving), so that every caller's job, batch or window, is checked alike. Runs on
// the pipeline's thread. Throws corvane::Error for "no usable navigation
// data" and for a folder conflict; a flight that cannot be solved is a warning, not an error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/input_guard.h"
#include "pipeline/integrity.h"
#include "pipeline/job.h"
#include "pipeline/progress.h"
#include "rinex/nav.h"

namespace corvane::pipeline {

struct PreparedFlight {
  std::size_t index = 0;  // job index
  // The trigger files' text, read once: (file, text) in the flight's order of MRK files.
  std::vector<std::pair<std::filesystem::path, std::string>> mrk_texts;
  rinex::NavData own_nav;  // the flight's own navigation files merged (empty when none)
  bool solve = false;      // has a base and a rover observation file, and no check refused it
  // What the checks before solving found (integrity_stage.h); a refusal clears `solve`.
  std::vector<IntegrityFinding> integrity;
};

struct PreparedJob {
  rinex::NavData nav;                             // the job's navigation pool
  std::vector<PreparedFlight> flights;            // one per job flight, in job order
  std::unique_ptr<core::InputGuard> input_guard;  // held for the whole run
  std::size_t solvable() const;
};

PreparedJob prepare_job(MultiJob& job, Progress& progress);

// Refuses (corvane::Error naming the folder) a job whose output folder, a flight's output
// subfolder or its culled-photo folder is one of that flight's source folders: results must never
// land among the inputs.
void _check_output_not_source(const MultiJob& job);

// Removes this program's temporary files older than `job_start` from the folders the job writes
// into (output folder, its flight subfolders, the conversion cache, the culled-photo folders): a
// job killed without a chance to clean up leaves them. Logs and returns how many were removed.
std::size_t _sweep_stale_temporaries(const MultiJob& job,
                                     std::filesystem::file_time_type job_start);

}  // namespace corvane::pipeline
