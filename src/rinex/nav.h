// Broadcast ephemerides from RINEX navigation files (version 2.x GPS and GLONASS files, 3.x mixed
// files, 4.x files with "> EPH" record framing) collected in one NavData container.
//
// Keplerian sets (GPS, Galileo, BeiDou, QZSS, NavIC) and state vectors (GLONASS, SBAS) per
// satellite, each list sorted by toc. All times are on the GPS scale: BeiDou toc/toe are moved
// +14 s and GLONASS epochs (UTC) by the leap seconds; SI units (s, m, rad, m/s, m/s^2; the file's
// km are converted). Version 4 files: only the legacy EPH messages are read (LNAV for G J I, INAV
// and FNAV for E, D1 and D2 for C, FDMA for R, SBAS for S); CNAV/CNV1-3 and STO/EOP/ION records
// are passed over. Bad records are dropped, never fatal; problems become `warnings`.
// A NavData is built by one thread and afterwards only read (safe to share const).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/observation.h"

namespace corvane::rinex {

struct KeplerEphemeris {
  SatId sat;
  core::GPSTime toc;  // clock reference, GPS scale
  double af0 = 0.0;   // s
  double af1 = 0.0;   // s/s
  double af2 = 0.0;   // s/s^2
  double iode = 0.0;
  double crs = 0.0;      // m
  double delta_n = 0.0;  // rad/s
  double m0 = 0.0;       // rad
  double cuc = 0.0;      // rad
  double e = 0.0;
  double cus = 0.0;        // rad
  double sqrt_a = 0.0;     // m^0.5
  double toe = 0.0;        // s of the system's week
  double cic = 0.0;        // rad
  double omega0 = 0.0;     // rad
  double cis = 0.0;        // rad
  double i0 = 0.0;         // rad
  double crc = 0.0;        // m
  double omega = 0.0;      // rad
  double omega_dot = 0.0;  // rad/s
  double idot = 0.0;       // rad/s
  int week = 0;            // as written (system week)
  double sv_health = 0.0;  // as written
  double tgd = 0.0;        // s: GPS/QZSS TGD, Galileo BGD E5a/E1, BeiDou TGD1 (B1/B3)
  double tgd2 = 0.0;       // s: Galileo BGD E5b/E1, BeiDou TGD2 (B2/B3); 0 for other systems
  int data_sources = 0;    // Galileo: bits 0/9 I/NAV (E5b/E1 clock), 1/8 F/NAV (E5a/E1 clock)
  std::optional<core::GPSTime> toe_gps;  // time of ephemeris on the GPS scale

  bool healthy() const { return sv_health == 0.0; }
};

// GLONASS (R) and SBAS (S) state vectors.
struct GlonassEphemeris {
  SatId sat;
  core::GPSTime toc;  // GPS scale
  double clock_bias =
      0.0;               // s: -TauN (GLONASS) or aGf0 (SBAS); clock(t) = bias + gamma_n (t - toc)
  double gamma_n = 0.0;  // GammaN, or aGf1 for SBAS
  core::Vec3 pos = core::Vec3::Zero();  // m, earth-fixed
  core::Vec3 vel = core::Vec3::Zero();  // m/s
  core::Vec3 acc = core::Vec3::Zero();  // m/s^2
  double health = 0.0;
  int fcn = 0;  // frequency channel number (0 for SBAS)

  bool healthy() const { return health == 0.0; }
};

struct NavData {
  std::map<SatId, std::vector<KeplerEphemeris>> kepler;    // each list sorted by toc
  std::map<SatId, std::vector<GlonassEphemeris>> glonass;  // R and S, sorted by toc
  std::vector<double> iono_alpha;                          // GPS Klobuchar, up to 4
  std::vector<double> iono_beta;
  std::vector<std::string> warnings;

  // Appends the other container's records and warnings, takes its Klobuchar terms only where this
  // one has none, then sorts.
  void merge(const NavData& other);
  // Sorts every list by toc (stable).
  void sort();

  // The healthy record whose reference time (toe_gps, else toc) is closest to t within max_age
  // (the later one on a tie); if none, the same search over all records. nullptr when none lies
  // within max_age. The pointer stays valid while the container is not changed.
  const KeplerEphemeris* select_kepler(SatId sat, const core::GPSTime& t,
                                       double max_age = 7500.0) const;
  // The healthy record whose toc is closest to t within max_age (for S never less than 600 s),
  // the later one on a tie; no fallback to unhealthy records.
  const GlonassEphemeris* select_glonass(SatId sat, const core::GPSTime& t,
                                         double max_age = 1900.0) const;

  // Satellites with at least one record.
  std::size_t satellite_count() const { return kepler.size() + glonass.size(); }
  // fcn of the last record of every R/S satellite (0 for SBAS).
  std::map<SatId, int> glonass_fcn_map() const;
  // (earliest toc, latest toc) over all records; both absent when there are none.
  std::pair<std::optional<core::GPSTime>, std::optional<core::GPSTime>> time_range() const;
};

// One navigation file. Throws corvane::Error when the file cannot be opened or read.
NavData read_nav(const std::filesystem::path& path);
// The same from bytes in memory; `name` stands for the file name in warnings.
NavData parse_nav(std::string_view bytes, const std::string& name);

// Several files merged in the given order; on_file(i, n) is called before file i of n. A file that
// cannot be read adds the warning "<file name>: <reason>" and the next file is read.
// With `each`, every file's own data is kept there too (absent for a file that could not be read),
// so that a subset can be merged later without reading a file again.
NavData read_nav_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<void(std::size_t, std::size_t)>& on_file = {},
                       std::vector<std::optional<NavData>>* each = nullptr);

}  // namespace corvane::rinex
