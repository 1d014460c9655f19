// Position files beside geotagged copies, for photogrammetry software that imports camera positions
// from a list instead of (or besides) the photos' own tags. Coordinates are WGS 84 latitude and
// longitude unless the job chose a coordinate system (`crs`): then every file gives the system's
// own two coordinates (eastings/northings in metres, or degrees) and names it.
//   "Corvane_positions.csv": one header line, then per photo its file name, the two coordinates
//     (latitude/longitude in decimal degrees with 9 decimals, or the system's in its axis order,
//     the header naming axis, unit and code, e.g. "X_m_EPSG5255"), height (m, 4 decimals),
//     horizontal and vertical accuracy (one sigma, m, 4 decimals), solution status and vertical
//     datum. The header's height column names the datum ("height_m_EGM96",
//     "height_m_ellipsoid_WGS84", ...; "height_m_mixed" when photos of one folder differ).
//   "geo.txt": OpenDroneMap's image geolocation file: the system ("EPSG:4326" or the chosen code),
//     then per photo its file name, x (longitude or easting), y (latitude or northing), height,
//     camera yaw, pitch and roll (the gimbal angles of the photo's DJI XMP; 0 when it has none),
//     horizontal and vertical accuracy, and two labels: the vertical datum ("height:EGM96") and
//     the solution status ("status:fixed").
//   "Corvane_geolocation.csv" (job level, all flights): PIX4Dmatic's image geolocation and
//     orientation file: a "#" comment line, then exactly nine comma-separated columns per photo:
//     name, coordinate 1, coordinate 2 (in the system's axis order: latitude, longitude for WGS
//     84), height, yaw, pitch, roll, horizontal and vertical accuracy; no quoting (a name holding a
//     comma or a blank is left out and reported). The format has no room for the status:
//     "Corvane_geolocation_status.csv" gives "image,status" per photo.
//   "Corvane_metashape.txt" (job level): a Metashape reference file: a "#" heading line, then
//     "label,x,y,z,yaw,pitch,roll,x_accuracy,y_accuracy,z_accuracy,status" per photo, x being the
//     easting or longitude and y the northing or latitude whatever the system's axis order (as
//     Metashape reads them); the status column last, which the import dialog may leave unmapped.
// The height is the one EXIF GPSAltitude of the copy holds: orthometric where a geoid gave one,
// else ellipsoidal (on the chosen system's ellipsoid when one is chosen); the texts are the ones
// written into the copy's XMP. Decimal texts never depend on the locale. Pure text builders; the
// writer creates each file under a free name, atomically.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crs.h"
#include "ppk/events_types.h"

namespace corvane::photos {

inline constexpr std::string_view POSITIONS_CSV = "Corvane_positions.csv";
inline constexpr std::string_view ODM_GEO_TXT = "geo.txt";
inline constexpr std::string_view GEOLOCATION_CSV = "Corvane_geolocation.csv";
inline constexpr std::string_view GEOLOCATION_STATUS_CSV = "Corvane_geolocation_status.csv";
inline constexpr std::string_view METASHAPE_TXT = "Corvane_metashape.txt";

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
  // The position in the job's coordinate system, when one was chosen: its two values in the
  // system's axis order (`height` then holds the height on its datum).
  std::optional<std::array<double, 2>> grid;
};

// Reads the copy's gimbal angles from its XMP (the copy keeps the camera's packet).
// With `crs`, `grid` holds the position in that system and an ellipsoidal `height` is the one on
// its datum (an orthometric height stays as the geoid gives it).
PositionRow position_row(const std::filesystem::path& copy, const ppk::EventSolution& ev,
                         std::string_view ortho_datum, const core::CrsTransform* crs = nullptr);

// `crs`: the system the rows' `grid` values are in (absent: WGS 84 latitude/longitude).
std::string positions_csv(const std::vector<PositionRow>& rows, const core::CrsInfo* crs = nullptr);

// `left_out` receives the names that cannot stand in a blank-separated list (they hold blanks).
std::string odm_geo_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out,
                        const core::CrsInfo* crs = nullptr);

// `left_out` as above, for names holding a comma or a blank.
std::string geolocation_csv(const std::vector<PositionRow>& rows,
                            std::vector<std::string>* left_out, const core::CrsInfo* crs = nullptr);
// "image,status" for the photos `geolocation_csv` lists.
std::string geolocation_status_csv(const std::vector<PositionRow>& rows);
// `left_out` as above, for names holding a comma.
std::string metashape_txt(const std::vector<PositionRow>& rows, std::vector<std::string>* left_out,
                          const core::CrsInfo* crs = nullptr);

// Writes both files into `folder` under free names; answers a warning text per problem (a file
// not written, a photo left out), empty when all went well. When `not_written` is given, a file
// that could not be written is said there instead of among the warnings. Never throws.
std::vector<std::string> write_position_files(const std::filesystem::path& folder,
                                              const std::vector<PositionRow>& rows,
                                              std::vector<std::string>* not_written = nullptr,
                                              const core::CrsInfo* crs = nullptr);

// The job-level files in the output folder, over all flights: "Corvane_geolocation.csv" with its
// status file, "Corvane_metashape.txt", and "geo.txt" when `with_geo_txt` (the folder holds no
// per-folder one already). Rows carry photo names relative to that folder. Same warnings as above;
// never throws.
std::vector<std::string> write_job_position_files(const std::filesystem::path& folder,
                                                  const std::vector<PositionRow>& rows,
                                                  bool with_geo_txt,
                                                  std::vector<std::string>* not_written = nullptr,
                                                  const core::CrsInfo* crs = nullptr);

}  // namespace corvane::photos
