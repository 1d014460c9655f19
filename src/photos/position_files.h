// Position files beside geotagged copies, for photogrammetry software that imports camera positions
// from a list instead of (or besides) the photos' own tags:
//   "Corvane_positions.csv": one header line, then per photo its file name, latitude and longitude
//     (decimal degrees, 9 decimals), height (m, 4 decimals), horizontal and vertical accuracy (one
//     sigma, m, 4 decimals), solution status and vertical datum. The header's height column names
//     the datum ("height_m_EGM96", "height_m_ellipsoid_WGS84", ...; "height_m_mixed" when photos
//     of one folder differ).
//   "geo.txt": OpenDroneMap's image geolocation file: "EPSG:4326", then per photo its file name,
//     longitude, latitude, height, camera angles (0: not known here), horizontal and vertical
//     accuracy, and the vertical datum as the label column ("height:EGM96").
// The height is the one EXIF GPSAltitude of the copy holds: orthometric where a geoid gave one,
// else ellipsoidal; the texts are the ones written into the copy's XMP. Decimal texts never depend
// on the locale. Pure text builders; the writer creates each file under a free name, atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ppk/events_types.h"

namespace corvane::photos {

inline constexpr std::string_view POSITIONS_CSV = "Corvane_positions.csv";
inline constexpr std::string_view ODM_GEO_TXT = "geo.txt";

struct PositionRow {
  std::string photo;  // file name of the copy
  double lat = 0.0, lon = 0.0;
  double height = 0.0;  // the height EXIF GPSAltitude carries, m
  double sigma_h = 0.0, sigma_v = 0.0;
  std::string status;
  std::string datum;  // vertical datum of `height`
};

PositionRow position_row(const std::filesystem::path& copy, const ppk::EventSolution& ev,
                         std::string_view ortho_datum);

std::string positions_csv(const std::vector<PositionRow>& rows);

// `left_out` receives the names that cannot stand in a blank-separated list (they hold blanks).
std::string odm_geo_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out);

// Writes both files into `folder` under free names; answers a warning text per problem (a file
// not written, a photo left out), empty when all went well. Never throws.
std::vector<std::string> write_position_files(const std::filesystem::path& folder,
                                              const std::vector<PositionRow>& rows);

}  // namespace corvane::photos
