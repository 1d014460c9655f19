// Synthetic flight: a 24-satellite GPS constellation, a static base and a rover circling above it,
// dual-frequency code and carrier with known integer ambiguities and noise, written as RINEX 3.04
// observation and navigation files and a DJI-style MRK trigger file, with the known truth.
//
// Positions ECEF (WGS-84) in metres, times GPS seconds of week in WEEK. generate() throws
// corvane::Error when fewer than six satellites are visible or a file cannot be written.
// Deterministic for a given seed; safe to run on several threads with different folders.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/frames.h"
#include "rinex/nav.h"

namespace corvane::selftest {

inline constexpr int WEEK = 2422;
inline constexpr double T0_TOW = 18000.0;  // 2026-06-07 05:00:00 GPS
inline constexpr double BASE_LAT_DEG = 39.45;
inline constexpr double BASE_LON_DEG = 27.88;
inline constexpr double BASE_HEIGHT = 120.0;

struct SyntheticEvent {
  int seq = 0;
  double tow = 0.0;
  core::Vec3 camera_ecef = core::Vec3::Zero();
};

struct Scenario {
  std::filesystem::path folder;
  core::Vec3 base_pos = core::Vec3::Zero();
  std::map<double, core::Vec3> truth;  // seconds of week -> rover antenna ECEF
  std::vector<SyntheticEvent> events;
  double duration = 0.0;
  std::vector<std::string> visible;
};

std::vector<rinex::KeplerEphemeris> build_constellation();

core::Vec3 rover_position(double tow, const core::Vec3& base_pos);

// Writes "BASE.obs", "ROVER.obs", "BRDC.nav" and "FLIGHT_Timestamp.MRK" into `folder` (created
// with its parents).
Scenario generate(const std::filesystem::path& folder, double duration = 240.0,
                  double interval = 1.0, double noise_code = 0.3, double noise_phase = 0.002,
                  unsigned seed = 7, double event_every = 10.0);

// The navigation value format of the files: 19 columns, 12 decimals, exponent letter D.
std::string nav_value(double v);

}  // namespace corvane::selftest
