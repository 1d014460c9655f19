// Camera geometry from a photo's EXIF: focal length and active sensor size (millimetres), and the
// ground footprints of positioned photos as circles that cover a nadir photo whatever its heading.
//
// The resolution chain: focal-plane resolution tags, then the known-model table, then the 35 mm
// equivalent focal length. Unreadable photos or missing tags give absent parameters (no throw).
// Heights are ellipsoidal metres; radii metres; angles degrees. Pure functions, thread-safe.
#pragma once

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ppk/events_types.h"

namespace corvane::photos {

struct CameraParams {
  double focal_mm = 0.0;
  double sensor_w_mm = 0.0;
  double sensor_h_mm = 0.0;

  double hfov_deg() const { return 2.0 * std::atan(sensor_w_mm / (2.0 * focal_mm)) * 180.0 / M_PI; }
  double vfov_deg() const { return 2.0 * std::atan(sensor_h_mm / (2.0 * focal_mm)) * 180.0 / M_PI; }
  // Half-diagonal of a nadir footprint per metre of height above ground.
  double footprint_factor() const {
    const double th = sensor_w_mm / (2.0 * focal_mm), tv = sensor_h_mm / (2.0 * focal_mm);
    return std::sqrt(th * th + tv * tv);
  }
};

// Known models by (make, model), both trimmed and lower-cased.
const std::map<std::pair<std::string, std::string>, CameraParams>& _camera_models();

// The tags the chain uses, already read from a photo.
struct CameraTags {
  int width = 0, height = 0;
  std::string make, model;
  std::optional<double> focal, focal35, fp_xres, fp_yres;
  std::optional<int> fp_unit;
};
std::optional<CameraParams> _resolve_from_tags(const CameraTags& tags);

std::optional<CameraParams> resolve_camera_params(const std::filesystem::path& photo_path);

struct FootprintCircle {
  double lat = 0.0, lon = 0.0, radius_m = 0.0;
};
// One circle per event with a finite height, in event order; height above the base clamped to
// [min_agl, max_agl].
std::vector<FootprintCircle> footprint_circles(const std::vector<ppk::EventSolution>& events,
                                               double base_height_ell, const CameraParams& camera,
                                               double min_agl = 5.0, double max_agl = 2000.0);

}  // namespace corvane::photos
