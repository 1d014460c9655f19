// Small records for the window tests: base files with a header position, flights.
#pragma once

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>

#include "core/frames.h"
#include "ingest/grouping.h"
#include "ingest/scanner.h"

namespace corvane::test {

inline core::Vec3 ecef_of(double lat_deg, double lon_deg, double h) {
  constexpr double d = std::numbers::pi / 180.0;
  return core::geodetic_to_ecef(lat_deg * d, lon_deg * d, h);
}

// A base observation file with `ecef` as its header position (none when zero).
inline ingest::ScannedFile base_file(const std::filesystem::path& path, const core::Vec3& ecef) {
  ingest::ScannedFile f;
  f.path = path;
  f.kind = "rinex_obs";
  f.note = "base";
  rinex::RinexHeader h;
  if (std::abs(ecef.x()) > 1.0) h.approx_xyz = ecef;
  h.antenna_delta_hen = {1.5, 0.0, 0.0};
  f.header = h;
  return f;
}

inline ingest::Flight flight(const std::string& name, const std::filesystem::path& root,
                             std::size_t photos = 0) {
  ingest::Flight f;
  f.name = name;
  f.root = root;
  for (std::size_t i = 0; i < photos; ++i)
    f.photos.push_back(root / ("DJI_" + std::to_string(i) + ".JPG"));
  return f;
}

}  // namespace corvane::test
