// Position files beside geotagged copies, for photogrammetry software that imports camera positions
// from a list instead of (or besides) the photos' own tags:
//   "Corvane_positions.csv": one header line, then per photo its file name, latitude and longitude
//     (decimal degrees, 9 decimals), height (m, 4 decimals), horizontal and vertical accuracy (one
//     sigma, m, 4 decimals), solution status and vertical datum. The header's height column names
//     the datum ("height_m_EGM96", "height_m_ellipsoid_WGS84", ...; "height_m_mixed" when photos
//     of one folder differ).
//   "geo.txt": OpenDroneMap's image geolocation file: "EPSG:4326", then per photo its file name,
//     longitude, latitude, height, camera yaw, pitch and roll (the gimbal angles of the photo's
//     DJI XMP; 0 when it has none), horizontal and vertical accuracy, and two labels: the
//     vertical datum ("height:EGM96") and the solution status ("status:fixed").
//   "Corvane_geolocation.csv" (job level, all flights): the plain image-geolocation layout that
//     photogrammetry tools import as it is: an optional comment line starting with "#", then
//     "image,latitude,longitude,altitude,accuracy_h,accuracy_v,status" per photo, comma
//     separated, no quoting (a name holding a comma or a blank is left out and reported); the
//     status column comes last so that the first six keep their places.
// The height is the one EXIF GPSAltitude of the copy holds: orthometric where a geoid gave one,
// else ellipsoidal; the texts are the ones written into the copy's XMP. Decimal texts never depend
// on the locale. Pure text builders; the writer creates each file under a free name, atomically.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ppk/events_types.h"

namespace corvane::photos {

inline constexpr std::string_view POSITIONS_CSV = "Corvane_positions.csv";
inline constexpr std::string_view ODM_GEO_TXT = "geo.txt";
inline constexpr std::string_view GEOLOCATION_CSV = "Corvane_geolocation.csv";

// Camera yaw, pitch and roll in degrees as DJI writes them (drone-dji:GimbalYawDegree, ...;
// pitch -90 looks straight down).
using CameraAngles = std::array<double, 3>;
// The gimbal angles of an XMP text (attribute or element form), absent unless all three are
// there and finite.
std::optional<CameraAngles> _gimbal_angles(std::string_view xmp);
// The same from the head of an image file (the first 256 KiB, where cameras put their XMP).
std::optional<CameraAngles> _gimbal_angles_of_file(const std::filesystem::path& image);

struct PositionRow {
  std::string photo;  // file name of the copy
  double lat = 0.0, lon = 0.0;
  double height = 0.0;  // the height EXIF GPSAltitude carries, m
  double sigma_h = 0.0, sigma_v = 0.0;
  std::string status;
  std::string datum;  // vertical datum of `height`
  std::optional<CameraAngles> angles;
};

// Reads the copy's gimbal angles from its XMP (the copy keeps the camera's packet).
PositionRow position_row(const std::filesystem::path& copy, const ppk::EventSolution& ev,
                         std::string_view ortho_datum);

std::string positions_csv(const std::vector<PositionRow>& rows);

// `left_out` receives the names that cannot stand in a blank-separated list (they hold blanks).
std::string odm_geo_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out);

// `left_out` as above, for names holding a comma or a blank.
std::string geolocation_csv(const std::vector<PositionRow>& rows,
                            std::vector<std::string>* left_out);

// Writes both files into `folder` under free names; answers a warning text per problem (a file
// not written, a photo left out), empty when all went well. When `not_written` is given, a file
// that could not be written is said there instead of among the warnings. Never throws.
std::vector<std::string> write_position_files(const std::filesystem::path& folder,
                                              const std::vector<PositionRow>& rows,
                                              std::vector<std::string>* not_written = nullptr);

// The job-level files in the output folder, over all flights: "Corvane_geolocation.csv", and
// "geo.txt" when `with_geo_txt` (the folder holds no per-folder one already). Rows carry photo
// names relative to that folder. Same warnings as above; never throws.
std::vector<std::string> write_job_position_files(const std::filesystem::path& folder,
                                                  const std::vector<PositionRow>& rows,
                                                  bool with_geo_txt,
                                                  std::vector<std::string>* not_written = nullptr);

}  // namespace corvane::photos
