// Reader of DJI MRK camera trigger files: one TriggerEvent per trigger line, sorted by GPS time.
//
// Fields are found by their tag letter after a comma (",N", ",E", ",V", ",Lat", ",Lon", ",Ellh",
// ",Q"), so reordered or missing columns are tolerated. Offsets are converted from millimetres to
// metres (north, east, vertical positive downward); latitude/longitude in degrees, height in metres
// as written. Lines that do not parse are skipped (debug log), never fatal; a file that cannot be
// opened throws corvane::Error. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"

namespace corvane::mark {

struct TriggerEvent {
  int seq = 0;
  core::GPSTime time;                            // week and seconds of week, normalised
  core::Vec3 offset_nev_m = core::Vec3::Zero();  // m: north, east, vertical (down positive)
  std::optional<double> lat;                     // deg
  std::optional<double> lon;                     // deg
  std::optional<double> height;                  // m, ellipsoidal
  std::optional<std::array<double, 3>> std_nev;
  std::optional<int> rtk_flag;  // 50 = fixed, as written by the aircraft
};

// Events of one file sorted by time (stable). `default_week` is the GPS week of lines without a
// bracketed week; without it such lines give no event.
std::vector<TriggerEvent> read_mrk(const std::filesystem::path& path,
                                   std::optional<int> default_week = std::nullopt);
// The same from text in memory; `name` stands for the file name in log lines.
std::vector<TriggerEvent> parse_mrk(std::string_view text, std::optional<int> default_week,
                                    const std::string& name = "MRK");

}  // namespace corvane::mark
