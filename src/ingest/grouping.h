// Flight grouping and base pairing over one or more scanned folders.
//
// Rule by folder: a folder holding an MRK file, or both a photo and an observation file, is a
// flight folder and its first usable observation file (readable header, at least one epoch) is the
// flight's rover; the other observation files there are listed in `ignored`; observation files
// elsewhere are base candidates, listed once per recording and ignored when nested inside a
// flight folder. A flight is paired with the base whose time span overlaps its own the longest.
// Grouping and pairing never fail; missing times simply mean no pairing. Pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/gps_time.h"
#include "ingest/scanner.h"
#include "lidar/lidar_set.h"

namespace corvane::ingest {

struct Flight {
  std::string name;
  std::filesystem::path root;
  std::optional<ScannedFile> rover;
  std::vector<std::filesystem::path> nav_files;
  std::vector<std::filesystem::path> mrk_files;
  std::vector<std::filesystem::path> photos;
  std::vector<std::filesystem::path> raw_rover;
  std::optional<ScannedFile> base;
  std::optional<core::GPSTime> time_first;
  std::optional<core::GPSTime> time_last;
  std::vector<lidar::LidarSet> lidar_sets;
};

struct Grouping {
  std::vector<Flight> flights;         // sorted by name
  std::vector<ScannedFile> bases;      // deduplicated base candidates
  std::vector<ScannedFile> nav_files;  // the job's navigation pool
  // One line per observation file of a flight folder that is not its rover: the file and why.
  std::vector<std::string> ignored;
};

Grouping group_flights(const std::vector<FlightFolder>& folders);

// Why an observation file cannot be a rover ("unreadable: ...", "no readable RINEX header",
// "no epochs"), or absent when it can.
std::optional<std::string> _rover_unusable(const ScannedFile& f);

// (upper-cased marker name, first epoch s, last epoch s, size in bytes); absent when the file has
// no header, no first or last time, or its size cannot be read.
struct BaseKey {
  std::string marker;
  double first = 0, last = 0;
  std::uintmax_t size = 0;
  bool operator==(const BaseKey&) const = default;
};
std::optional<BaseKey> _base_dedup_key(const ScannedFile& f);

// min(ends) - max(starts) in seconds (negative when apart); absent when any time is absent.
std::optional<double> _overlap_seconds(const std::optional<core::GPSTime>& a0,
                                       const std::optional<core::GPSTime>& a1,
                                       const std::optional<core::GPSTime>& b0,
                                       const std::optional<core::GPSTime>& b1);

// The base of largest strictly positive overlap (earlier base wins a tie); stored into
// flight.base as well. Absent when none overlaps.
std::optional<ScannedFile> pair_flight_to_base(Flight& flight,
                                               const std::vector<ScannedFile>& bases);

}  // namespace corvane::ingest
