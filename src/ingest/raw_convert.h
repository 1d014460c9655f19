// Raw rover conversion: a flight's RTCM 3 log decoded into a RINEX observation file that takes the
// place of its rover observation. The GPS week is anchored by the flight's first MRK trigger.
//
// Failures come back as error texts (never thrown); the caller logs them and keeps the flight as
// it was. The output goes to a name unique to the flight inside the cache folder, written
// atomically by the converter. Safe to call for different flights on different threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/grouping.h"
#include "ingest/scanner.h"
#include "mark/mrk.h"

namespace corvane::ingest {

// Marker name from a flight name: Turkish letters to their ASCII base letters, any other
// non-ASCII character to "_", cut to 20 characters.
std::string ascii_marker_name(const std::string& flight_name);

std::pair<std::optional<ScannedFile>, std::optional<std::string>> convert_raw_rover_paths(
    const std::vector<std::filesystem::path>& raw_logs,
    const std::vector<std::filesystem::path>& mrk_paths, const std::string& flight_name,
    const std::filesystem::path& cache_dir, bool has_obs = false);

// The same with the flight's first trigger file already read: its file name and its events.
std::pair<std::optional<ScannedFile>, std::optional<std::string>> convert_raw_rover_logs(
    const std::vector<std::filesystem::path>& raw_logs, const std::string& first_mrk_name,
    const std::vector<mark::TriggerEvent>& first_mrk_events, const std::string& flight_name,
    const std::filesystem::path& cache_dir, bool has_obs = false);

}  // namespace corvane::ingest
