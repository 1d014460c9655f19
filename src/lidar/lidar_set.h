// A DJI L3 LiDAR file set: the files of one recording that share a stem such as
// "DJI_20240101123456_0001_L", keyed by upper-case extension (".LDR", ".RPOS", ...).
//
// find_sets lists one folder (not its subfolders); a folder that cannot be listed gives no sets.
// size_bytes and model read the file system each time and never throw. Values are plain data,
// safe to copy across threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::lidar {

// Extensions a set may hold, upper case with the dot.
inline constexpr std::array<std::string_view, 11> EXTS = {
    ".LDR", ".LDRT", ".RPOS", ".IMU", ".CLI", ".CLC", ".RTK", ".RTL", ".SIG", ".RPT", ".DBG"};

struct LidarSet {
  std::string stem;
  std::filesystem::path folder;
  // Upper-case extension with its dot -> path, in the order the files were listed.
  std::vector<std::pair<std::string, std::filesystem::path>> files;

  // Path for an extension (any case, with or without the dot); absent when the set lacks it.
  std::optional<std::filesystem::path> get(std::string_view ext) const;
  // Sum of the sizes of the set's files that exist (bytes).
  std::uintmax_t size_bytes() const;
  // Two-character model code from bytes 22-23 of the ".LDR" file when it starts with "LDR";
  // bytes outside printable ASCII become U+FFFD. Empty when there is no such file or header.
  std::string model() const;
};

// The sets of one folder that have both ".LDR" and ".RPOS", in the order their first file was
// listed (listing order is sorted by name so that the result does not depend on the file system).
std::vector<LidarSet> find_sets(const std::filesystem::path& folder);

}  // namespace corvane::lidar
