// The tolerant RINEX header parser shared by observation and navigation files (versions 2.11 to
// 4.02).
//
// Labels are recognised by normalised containment (whitespace runs collapsed, case-blind, the
// right-most known label wins) instead of the fixed columns 61-80; numbers are taken with a
// scanning fallback. Nothing here throws for bad content: malformed or unknown lines become
// warnings and the fields keep their defaults. Positions in metres (ECEF), times on the GPS scale
// as written (no leap-second shift). Text fields are valid UTF-8 (undecodable bytes become
// U+FFFD). Pure functions and value types, safe from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frames.h"
#include "core/gps_time.h"
#include "rinex/observation.h"
#include "rinex/text_reader.h"

namespace corvane::rinex {

struct RinexHeader {
  double version = 0.0;   // 0 when not found
  char file_type = '\0';  // 'O', 'N', ...; '\0' when empty
  char system = 'M';
  std::string program;
  std::string marker_name;
  std::string marker_number;
  std::string receiver_number;
  std::string receiver_type;
  std::string receiver_version;
  std::string antenna_number;
  std::string antenna_type;
  std::optional<core::Vec3> approx_xyz;                    // m, ECEF
  std::array<double, 3> antenna_delta_hen{0.0, 0.0, 0.0};  // m: height, east, north
  std::optional<double> interval;                          // s
  std::optional<core::GPSTime> time_first;
  std::optional<core::GPSTime> time_last;
  std::string time_system = "GPS";
  // Observation types per system letter in header order; a version 2 file has the one key '*'.
  std::map<char, std::vector<ObsCode>> obs_types;
  std::map<SatId, int> glonass_fcn;
  std::optional<int> leap_seconds;
  std::vector<double> iono_alpha;
  std::vector<double> iono_beta;
  std::vector<std::string> comments;
  std::vector<std::string> warnings;
  int header_lines = 0;  // lines consumed, END OF HEADER included

  bool is_observation() const { return file_type == 'O' || file_type == 'o'; }
  bool is_navigation() const;
  // Types of one system ('*' for version 2), nullptr when the header has none.
  const std::vector<ObsCode>* types_for(char system) const {
    auto it = obs_types.find(system);
    return it == obs_types.end() ? nullptr : &it->second;
  }
};

// Reads header lines from `in` and leaves it at the first data record (the line after END OF
// HEADER, or the first line that looks like data when END OF HEADER is missing). At most 2,000
// lines are read. Never fails on content.
RinexHeader parse_header(TextReader& in);
// Convenience: the header of a file. Throws corvane::Error when the file cannot be opened.
RinexHeader read_header(const std::filesystem::path& path);

// (content before the label, canonical label); the label is empty when no known label is found.
// The content keeps its leading blanks and has no line-end characters.
std::pair<std::string, std::string> identify_label(std::string_view line);

// Every number in the text, in order: optional sign, digits with optional point and fraction (or a
// point and digits), optional exponent with letters D d E e. Numbers may touch each other.
std::vector<double> _floats(std::string_view text);
// Same scan into a caller's buffer (cleared first), for the hot paths.
void _floats_into(std::string_view text, std::vector<double>& out);

// Header time line: the first six numbers as year (two-digit years: <80 -> 20xx, 80-99 -> 19xx),
// month, day, hour, minute, seconds, taken as GPS time. Absent with fewer numbers or an impossible
// date.
std::optional<core::GPSTime> _parse_header_time(std::string_view content);

// True when the line is a data record rather than a header line (see the observation reader).
bool _looks_like_data(std::string_view line, double version);

// Calendar date and time on the GPS scale (no leap-second shift) as GPSTime; absent for an
// impossible date or time (month 13, day 30 February, hour 24, minute 60, seconds < 0 or >= 61).
std::optional<core::GPSTime> gps_time_from_calendar(int year, int month, int day, int hour,
                                                    int minute, double seconds);

// One header line as written: `content` padded (or cut) to 60 columns, then the label and "\n".
std::string header_line(std::string_view content, std::string_view label);

}  // namespace corvane::rinex
