/*
 * Loads a text track into a map keyed by time and computes which whole number of cycles a given
 * position implies for a fixed satellite pair. The reader builds its keys with the same function a
 * caller needs for lookups, so both sides round time alike.
 */
#include "ppk/reference_track.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/constants.h"
#include "core/error.h"

namespace corvane::ppk {

// Rounding absorbs floating-point noise in the seconds that would defeat an exact match.
long long reference_key(const core::GPSTime& t) {
  return std::llround(t.total_seconds() * 1000.0);
}

ReferenceTrack read_reference_track(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw Error("cannot read " + path.string());
  ReferenceTrack out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '%') continue;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, q = 0;
    double sec = 0, lat = 0, lon = 0, hgt = 0;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%lf %lf %lf %lf %d", &y, &mo, &d, &h, &mi, &sec,
                    &lat, &lon, &hgt, &q) != 10)
      continue;
    const auto t = core::GPSTime::from_datetime(core::make_datetime(y, mo, d, h, mi, 0), "gps")
                       .add_seconds(sec);
    // A later line with the same millisecond replaces the earlier one.
    out[reference_key(t)] = ReferenceEpoch{
        core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, hgt), q == 1};
  }
  return out;
}

double implied_integer(const FixedPairAudit& f, const core::Vec3& at) {
  // Satellite minus reference, each as rover range less base range plus correction, in metres like
  // dd_phase; a remainder of 1.9 m at a 0.19 m wavelength gives 10.
  const double model = ((f.sat_pos - at).norm() - f.geo_base_sat + f.corr_sat) -
                       ((f.ref_pos - at).norm() - f.geo_base_ref + f.corr_ref);
  return std::round((f.dd_phase - model) / f.lam);
}

}  // namespace corvane::ppk
