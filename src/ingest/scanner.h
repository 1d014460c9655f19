// Folder scanner: finds and classifies every input file under a folder the user picked.
//
// Classification is by name first; a file is opened only for generic RINEX names (three lines at
// most). For RINEX observation files the header is parsed and the first and last epoch times are
// found cheaply (header, at most 2,000 data lines, a 64 KiB tail), never by a full read.
// Scanning never fails on file content: a file that cannot be opened (no permission, a link to
// nothing) is listed in `unreadable` with the system's reason, RINEX files that cannot be parsed
// carry an "error: " note. Only a failure to list the folder itself throws
// (std::filesystem::filesystem_error).
// Folders of this program's outputs are not entered: "Corvane", "_rtcm_cache", names ending in
// "Corvane_Output", and any folder holding a job's marker file (core::JOB_MARKER).
// Each call works on its own data; safe to run scans on several threads.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gps_time.h"
#include "rinex/header.h"
#include "rinex/text_reader.h"

namespace corvane::ingest {

inline constexpr std::array<std::string_view, 5> PHOTO_EXTS = {".jpg", ".jpeg", ".tif", ".tiff",
                                                               ".dng"};
inline constexpr std::array<std::string_view, 1> MRK_EXTS = {".mrk"};
inline constexpr std::array<std::string_view, 8> RAW_ROVER_EXTS = {
    ".dat", ".rtb", ".sbf", ".t04", ".ubx", ".rtcm3", ".bin", ".rtk"};
inline constexpr std::array<std::string_view, 10> LIDAR_EXTS = {
    ".clc", ".cli", ".dbg", ".imu", ".ldr", ".rpt", ".rtl", ".sig", ".ldrt", ".rpos"};
inline constexpr std::array<std::string_view, 6> GENERIC_RINEX_EXTS = {".21p", ".crx", ".nav",
                                                                       ".rnx", ".sp3", ".obs"};

// One RINEX file found by a scan.
struct ScannedFile {
  std::filesystem::path path;
  std::string kind;  // "rinex_obs" or "rinex_nav"
  std::optional<rinex::RinexHeader> header;
  std::optional<core::GPSTime> time_first;
  std::optional<core::GPSTime> time_last;
  std::string note;        // "base", "rover", "error: ...", or empty
  bool has_epoch = false;  // an epoch record was found after the header (observation files)

  std::string name() const { return path.filename().string(); }
};

// The result of scanning one folder; every list in scan order (sorted paths).
struct FlightFolder {
  std::filesystem::path root;
  std::vector<std::filesystem::path> photos;
  std::vector<std::filesystem::path> mrk_files;
  std::vector<std::filesystem::path> raw_rover_files;
  std::vector<std::filesystem::path> lidar_files;
  std::vector<std::filesystem::path> other_files;
  std::vector<ScannedFile> obs_files;
  std::vector<ScannedFile> nav_files;
  std::vector<std::string> warnings;
  // Files that cannot be opened for reading, with the system's reason ("Permission denied"); they
  // are in no other list, and each has the warning "cannot read <path>: <reason>".
  std::vector<std::pair<std::filesystem::path, std::string>> unreadable;
  // Files named as RINEX observation data (".obs", ".rnx", a long RINEX name) whose text is no
  // RINEX, with why in words ("empty file", "UTF-16 text, ..."); they are also in other_files.
  std::vector<std::pair<std::filesystem::path, std::string>> not_rinex;

  // Counts under "photos", "mrk", "obs", "nav", "raw", "lidar".
  std::map<std::string, std::size_t> summary() const;
};

// "photo", "mrk", "raw_rover", "lidar", "rinex_obs", "rinex_nav" or "unknown".
std::string classify_file(const std::filesystem::path& path);

// Whether a file is Hatanaka-compressed RINEX (names .crx / .yyd, or a first line
// "COMPACT RINEX FORMAT"): such files must be decompressed before they can be read.
bool is_compact_rinex(const std::filesystem::path& path);

// RINEX type letter from the first three lines, or absent.
std::optional<char> _sniff_rinex(const std::filesystem::path& path);

// Why a file that should hold RINEX text cannot be read as such, from its first 4 KB: "empty
// file", UTF-16 text, binary data, or text without a RINEX header line; absent when the start
// looks like RINEX text (or the file cannot be opened, which callers report on their own).
std::optional<std::string> _rinex_text_problem(const std::filesystem::path& path);

// Header, times and note of one RINEX file.
ScannedFile _inspect_rinex(const std::filesystem::path& path, const std::string& kind);
// The scan record of an observation file this program has just written, from the header it
// wrote (with first and last epoch times): the file is not read back.
ScannedFile _converted_rinex(const std::filesystem::path& path, rinex::RinexHeader header);

// First epoch time among the next 2,000 data lines of `in`, or absent.
std::optional<core::GPSTime> _head_first_epoch(rinex::TextReader& in, double version);
// Time of the last epoch line within the file's last 64 KiB, or absent.
std::optional<core::GPSTime> _tail_last_epoch(const std::filesystem::path& path, double version);

// Epoch time of one epoch line with the pattern for `version` (>= 3: the ">" record searched in
// the line; else the version 2 record in the first 32 characters), or absent.
std::optional<core::GPSTime> epoch_line_time(std::string_view line, double version);

FlightFolder scan_folder(const std::filesystem::path& root, bool recursive = true,
                         std::size_t max_files = 100000);

}  // namespace corvane::ingest
