// Receiver antenna calibrations from ANTEX files: phase-centre offsets (PCO) and the
// azimuth-independent phase-centre variations (NOAZI PCV) per antenna model and frequency, and the
// range correction that the engine adds to a modelled satellite range.
//
// Units: offsets and variations in metres (the file's millimetres / 1000), zenith grid in degrees,
// angles at the range-correction interface in radians. Antenna keys are 16 columns of model plus
// 4 of radome, upper case, so that RINEX and ANTEX spellings of one antenna meet.
// Bad input: unreadable lines and incomplete blocks are passed over; parse_antex throws
// corvane::Error only when the file cannot be opened or decompressed. Lookup misses give a zero
// correction. A built table is immutable and safe to share across threads; load_bundled_antex is
// safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames.h"

namespace corvane::rinex {

struct AntennaCal {
  std::string key;
  double zen1 = 0.0;  // degrees
  double zen2 = 90.0;
  double dzen = 5.0;
  std::map<std::string, core::Vec3> pco;                 // "G01" -> (north, east, up) in metres
  std::map<std::string, std::vector<double>> pcv_noazi;  // "G01" -> metres per zenith grid point

  // NOAZI variation at an elevation in degrees, linearly interpolated over the zenith grid; 0.0
  // without a list for the code or with a non-positive step.
  double pcv(const std::string& freq_code, double elevation_deg) const;

  // Metres to add to the modelled range for this antenna: PCV minus the PCO projected on the line
  // of sight. 0.0 when the (system, band) has no frequency code or the calibration has no PCO for
  // it.
  double range_correction(char sys, int band, double elevation, double azimuth) const;
};

struct AntexTable {
  std::map<std::string, AntennaCal> cals;  // by antenna key
  std::map<std::string, bool> type_mean;   // by antenna key: calibration has no serial number

  std::size_t size() const { return cals.size(); }

  // The calibration for an antenna type as written in a RINEX header, or nullptr when absent.
  // The pointer stays valid as long as the table.
  const AntennaCal* lookup(std::string_view antenna_type) const;

  // See AntennaCal::range_correction; 0.0 for an unknown or blank antenna type.
  double range_correction(std::string_view antenna_type, char sys, int band, double elevation,
                          double azimuth) const;
};

// 20-character antenna key: model (16 columns) and radome (4 columns, "NONE" when absent).
std::string normalize_antenna_key(std::string_view raw);

// ANTEX frequency code ("G01", "E05", ...) of a system letter and RINEX band digit; empty when the
// pair has none.
std::string antex_frequency_code(char sys, int band);

// Reads an ANTEX file, plain or gzip-compressed (told by its first two bytes, not its name).
// Throws corvane::Error when the file cannot be opened or decompressed.
AntexTable parse_antex(const std::filesystem::path& path);

// "igs20.atx.gz" and "antex_supplement.atx" in the program's data folder.
std::filesystem::path bundled_antex_path();
std::filesystem::path supplemental_antex_path();

// The default table with the supplement's calibrations put over it, parsed once per process and
// then shared. Null when the default file is missing or unusable (logged as a warning; a later
// call tries again).
std::shared_ptr<const AntexTable> load_bundled_antex();

// Why the installed default table cannot be used although it is there (cannot be read or
// decompressed, or holds no calibration); absent when it loads or is not installed at all.
// Reads the file again (without logging) unless load_bundled_antex already holds it.
std::optional<std::string> bundled_antex_problem();
std::optional<std::string> _antex_file_problem(const std::filesystem::path& main);

// The loading rule of load_bundled_antex for explicit paths, without the process cache.
std::shared_ptr<const AntexTable> _load_antex_files(const std::filesystem::path& main,
                                                    const std::filesystem::path& supplement);

}  // namespace corvane::rinex
