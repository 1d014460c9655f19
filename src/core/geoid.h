// Geoid undulation grid: a regular latitude/longitude grid of undulations N (metres) that turns an
// ellipsoidal height h into an orthometric height H = h - N by bilinear interpolation.
//
// Angles are in degrees at this interface. A point outside the grid, or in a cell with a corner
// without data (NaN), gives no value; callers then keep the ellipsoidal height.
// Containers read by load(): ".npz" archive of named arrays (lats, lons, grid, name), ".gtx" binary
// grid (the vertical-grid form PROJ and NOAA distribute), Surfer ASCII grid ("DSAA"), or plain
// "lat lon N" / "lon lat N" triplets. A grid spanning all longitudes is queried around the globe.
// Bad files throw corvane::Error with a message naming the problem; queries never throw. A
// GeoidModel is immutable after construction and safe to share across threads; the bundled default
// model is loaded once per process and then only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace corvane::core {

// One row per latitude, one column per longitude.
using GeoidGrid = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class GeoidModel {
 public:
  // Throws corvane::Error "grid shape does not match axis lengths" when the grid is not
  // lats.size() x lons.size(), and a clear error when an axis has fewer than two values, holds a
  // value that is not finite or is not ascending.
  GeoidModel(std::vector<double> lats, std::vector<double> lons, GeoidGrid grid,
             std::string name = "TG20");

  // Reads any of the containers (chosen by suffix, then by the "DSAA" first line).
  static GeoidModel load(const std::filesystem::path& path);

  // Writes the ".npz" archive with the members lats, lons, grid and name. Throws corvane::Error
  // when the file cannot be written.
  void save_cache(const std::filesystem::path& path) const;

  // Bilinear undulation in metres at (lat, lon) in degrees; absent outside the grid or when any
  // corner of the cell holds no data.
  std::optional<double> undulation(double lat_deg, double lon_deg) const;
  // h - N, absent where undulation() is absent.
  std::optional<double> orthometric(double lat_deg, double lon_deg, double height_ell) const;

  const std::vector<double>& lats() const { return lats_; }
  const std::vector<double>& lons() const { return lons_; }
  const GeoidGrid& grid() const { return grid_; }
  const std::string& name() const { return name_; }

 private:
  std::vector<double> lats_;
  std::vector<double> lons_;
  GeoidGrid grid_;
  std::string name_;
};

// Decodes ".gtx" bytes: a 40-byte big-endian header (south-west latitude and longitude, latitude
// and longitude spacing in degrees as doubles, row and column counts as 32-bit integers), then
// rows x columns big-endian 32-bit floats, south row first, west to east. -88.8888 marks a cell
// without data. A grid covering 360 degrees of longitude gets its first column repeated at the east
// end so that points between the last column and the antimeridian interpolate. Throws
// corvane::Error naming `origin` for a short, inconsistent or non-finite header.
GeoidModel gtx_decode(std::string_view bytes, const std::string& name, const std::string& origin);

// "tg20_geoid.npz" in the program's data folder.
std::filesystem::path bundled_geoid_path();

// The default grid, loaded on first success and then shared for the rest of the process; null
// (with a logged warning) while the file is missing or unusable, in which case a later call tries
// again. Safe to call from several threads.
std::shared_ptr<const GeoidModel> load_bundled_geoid();

// Minimal ".npy" array codec used by the archive form (exposed for tests). Reals are read from
// little- or big-endian 4- or 8-byte floats; text from fixed-width unicode ('<U') or byte ('|S')
// strings. Decoding bad bytes throws corvane::Error.
struct NpyArray {
  std::vector<std::int64_t> shape;  // empty for a 0-d array
  std::vector<double> values;       // C order, for numeric arrays
  std::optional<std::string> text;  // for a 0-d or one-element string array (UTF-8)
};
NpyArray npy_decode(std::string_view bytes);
std::string npy_encode_f8(const double* data, const std::vector<std::int64_t>& shape);
std::string npy_encode_text(std::string_view utf8);

}  // namespace corvane::core
