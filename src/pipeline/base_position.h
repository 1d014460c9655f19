// The base station position a flight is solved against: where it comes from (the base file's
// header or the user), reading the user's forms of it (latitude/longitude/height, ECEF, a small
// CSV table for several bases), and the plausibility check against the base file's own
// single-point solutions.
//
// A user position names the ground mark; the antenna reference point, which the solve uses, lies
// the antenna height above it along the ellipsoid normal. A header position is used as written
// (it is the receiver's own antenna position). Positions are ECEF on WGS-84 in metres; text
// forms use degrees and metres. The parsers never throw: bad text gives an absent value and an
// error text naming what is wrong. own_position_average reads a file and may throw
// corvane::Error when it cannot be opened. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frames.h"
#include "rinex/header.h"
#include "rinex/nav.h"

namespace corvane::pipeline {

// Where a flight's base position comes from: the base file's header, the user (the window's
// table, --base-llh or --base-xyz) or a line of a --bases table.
enum class BaseSource { Header, User, Table };

// "header", "user" or "table": the name in the report's and the checks' catalogue keys.
std::string_view base_source_name(BaseSource source);

// A position given by the user: the ground mark and the antenna height above it.
struct UserBasePosition {
  core::Vec3 mark_ecef = core::Vec3::Zero();
  double antenna_height = 0.0;  // m, along the ellipsoid normal
};

// The position a flight is solved against.
struct BasePosition {
  core::Vec3 antenna_ecef = core::Vec3::Zero();  // the antenna position used exactly
  double antenna_height = 0.0;                   // reported with the base
  BaseSource source = BaseSource::Header;
};

// The antenna reference point of a user position.
core::Vec3 antenna_point(const UserBasePosition& user);

BasePosition from_user(const UserBasePosition& user);
// The header's approximate position and antenna height; absent when the header has no position.
std::optional<BasePosition> from_header(const rinex::RinexHeader& header);

// Text parsing with its error.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // empty when value is present
};

// "LAT,LON,H": degrees (latitude in [-90, 90], longitude in [-180, 360)) and ellipsoidal metres
// (within -1000 .. 10000) -> ECEF.
Parsed<core::Vec3> parse_llh(std::string_view text);
// "X,Y,Z": ECEF metres of a point within -1000 .. 10000 m of the ellipsoid.
Parsed<core::Vec3> parse_xyz(std::string_view text);
// Antenna height in metres, 0 to 100.
Parsed<double> parse_antenna_height(std::string_view text);

// One row of a base table: the base file's name (matched without regard to case) or path, and
// its position.
struct BaseEntry {
  std::string base;
  UserBasePosition position;
  int line = 0;  // 1-based line in the table text
};

// Table text, one base a line: "name or path, lat, lon, h[, antenna height]" or
// "name or path, X, Y, Z[, antenna height]" (ECEF is told from degrees by magnitude: a triple
// farther than 1000 km from the Earth's centre is ECEF). Blank lines and lines starting with '#'
// are skipped, and so is a first line whose coordinate fields are all words (a column heading:
// "base,lat,lon,h"); a mistyped number is not a word. Any other
// bad line, or two lines for the same base, makes the whole table an error (one text per fault,
// "line N: ...").
struct BaseTable {
  std::vector<BaseEntry> entries;
  std::vector<std::string> errors;
};
BaseTable parse_base_table(std::string_view text);

// The entry for a base file: a path entry must name the same file; a bare name matches the file
// name without regard to case. nullptr when none does.
const BaseEntry* find_base_entry(const BaseTable& table, const std::filesystem::path& base_file);

// The mean of the base file's own single-point solutions: one epoch every `spacing_s` seconds from
// the start of the file, at most `max_epochs` solved epochs; solutions farther than 30 m from the
// component-wise median are left out of the mean. Absent when no epoch solves.
struct OwnPosition {
  core::Vec3 ecef = core::Vec3::Zero();
  int epochs = 0;  // solutions averaged
};
std::optional<OwnPosition> own_position_average(const std::filesystem::path& base_obs,
                                                const rinex::NavData& nav, std::string_view systems,
                                                double spacing_s = 10.0, int max_epochs = 60);

// Above this the difference to the own average is printed; above the second the position in use
// is not a surveyed one and the user is warned (beyond BASE_REFUSE_DIFFERENCE_M of
// integrity_checks.h the flight is refused).
inline constexpr double BASE_SHOW_DIFFERENCE_M = 3.0;
inline constexpr double BASE_WARN_DIFFERENCE_M = 5.0;

struct BaseCheck {
  double difference_m = 0.0;  // 3D distance
  bool show = false;          // > BASE_SHOW_DIFFERENCE_M
  bool warn = false;          // > BASE_WARN_DIFFERENCE_M
};
BaseCheck check_base_position(const core::Vec3& in_use, const core::Vec3& own);

}  // namespace corvane::pipeline
