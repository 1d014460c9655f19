// DJI L3 ".RPOS" trajectory files: a 120-byte header, whole 240-byte little-endian records
// (200 Hz position and attitude of the payload) and any trailing bytes, all kept byte for byte.
//
// Units: latitude/longitude in degrees, heights and local north/east/down in metres, time as GPS
// week and seconds of week. read_rpos throws corvane::Error for a file that cannot be read or is
// shorter than its header; write_rpos throws corvane::Error when the file cannot be written, and
// never leaves a half-written file under the target name. Functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::lidar {

inline constexpr std::size_t RPOS_HEADER = 120;
inline constexpr std::size_t RPOS_REC = 240;

// One record, laid out exactly as in the file so that a block of records is read in one go.
struct RposRecord {
  std::array<std::uint8_t, 6> hdr{};              // record head, copied unchanged
  std::uint16_t week = 0;                         // GPS week
  double sow = 0.0;                               // GPS seconds of week
  double lat = 0.0;                               // degrees
  double lon = 0.0;                               // degrees
  double h = 0.0;                                 // metres, relative to the trajectory's origin
  double n = 0.0;                                 // local north, metres
  double e = 0.0;                                 // local east, metres
  double d = 0.0;                                 // local down, metres
  double qw = 1.0, qx = 0.0, qy = 0.0, qz = 0.0;  // IMU-to-NED attitude quaternion
  std::array<std::uint8_t, 144> rest{};           // copied unchanged

  // Continuous GPS seconds: week * 604800 + sow.
  double time() const { return week * 604800.0 + sow; }
  // |lat| > 1e-6 degrees and a finite time.
  bool valid() const;
};
static_assert(sizeof(RposRecord) == RPOS_REC, "RposRecord must match the file's record size");

struct RposFile {
  std::string header;               // RPOS_HEADER bytes
  std::vector<RposRecord> records;  // (size - 120) / 240 records
  std::string trailing;             // bytes after the last whole record
};

RposFile read_rpos(const std::filesystem::path& path);

// Writes header, records and trailing bytes to a temporary name beside `path` and renames it over
// `path` when complete.
void write_rpos(const std::filesystem::path& path, const std::string& header,
                const std::vector<RposRecord>& records, const std::string& trailing);
inline void write_rpos(const std::filesystem::path& path, const RposFile& f) {
  write_rpos(path, f.header, f.records, f.trailing);
}

}  // namespace corvane::lidar
