// Reader of DJI MRK camera trigger files: one TriggerEvent per trigger line, sorted by GPS time.
//
// Fields are found by their tag letter after a comma (",N", ",E", ",V", ",Lat", ",Lon", ",Ellh",
// ",Q"), so reordered or missing columns are tolerated. Offsets are converted from millimetres to
// metres (north, east, vertical positive downward); latitude/longitude in degrees, height in metres
// as written. A line is a trigger only when its first two fields are whole numbers (sequence,
// time of week). Lines that do not parse are skipped (debug log) and counted, never fatal; a file
// that cannot be opened throws corvane::Error. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The same from text in memory; `name` stands for the file name in log lines. `skipped`, when
// given, receives the number of non-comment lines that gave no event.
std::vector<TriggerEvent> parse_mrk(std::string_view text, std::optional<int> default_week,
                                    const std::string& name = "MRK",
                                    std::size_t* skipped = nullptr);

// How far (s) a trigger may lie from the middle trigger of its file when no observation span is
// known: a flight's triggers all fall within one day.
inline constexpr double PLAUSIBLE_TRIGGER_SPREAD_S = 86400.0;

// How far (s) outside a flight's observations a trigger is still a trigger: a rover log that
// starts late or ends early leaves real triggers outside it, and they must stay (unsolved) so
// that photos and triggers keep their count; text with a time hours off is not a trigger.
inline constexpr double PLAUSIBLE_TRIGGER_MARGIN_S = 600.0;

// The events whose time is plausible, in their order: within `span` (first and last observation
// of the flight, inclusive) widened by `margin_s` on both sides when given, else within
// PLAUSIBLE_TRIGGER_SPREAD_S of the median trigger time. `dropped`, when given, receives how many
// were left out.
std::vector<TriggerEvent> plausible_triggers(
    std::vector<TriggerEvent> events,
    const std::optional<std::pair<core::GPSTime, core::GPSTime>>& span,
    std::size_t* dropped = nullptr, double margin_s = 0.0);

}  // namespace corvane::mark
