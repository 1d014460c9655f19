// Orthomosaic draft preview: every solved photo projected onto a horizontal ground plane with its
// own camera model (PPK position, payload attitude from the DJI XMP, calibrated or EXIF
// intrinsics), each canvas pixel taken from the photo that sees it most vertically, seams blended
// over a narrow band, saved as one north-up JPEG.
//
// Units: metres in a local east/north plane through the mean trigger position, heights
// ellipsoidal; angles in degrees at the interface, radians inside. Photos are only read.
//
// Cost: each canvas pixel blends at most MAX_BLEND photos (the first ones in exposure order among
// the nearly most vertical), so a block where hundreds of photos cover the same ground decodes
// only the few that show something. A photo that wins no canvas pixel is never decoded; the others
// are decoded only as far as the canvas needs: from the embedded preview image (EXIF thumbnail or
// multi-picture preview) when it has the photo's shape and at least its window's resolution, else
// from the photo itself with libjpeg-turbo's DCT scaling (1/8, 1/4, 1/2, 1), and only the rows it
// samples (the rest of the file is never read). Memory: the canvas and every photo in work are
// accounted against RenderLimits::memory_bytes; a canvas that would take more than half of it is
// made coarser, and photos wait for earlier ones to be added while the rest is in use.
//
// Unreadable photos are left out silently; photos larger than MAX_PREVIEW_PIXELS are left out
// with a warning. Free functions, safe from any thread; the pools they start are their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frames.h"
#include "photos/camera.h"
#include "ppk/events_types.h"

namespace corvane::report {

inline constexpr std::string_view ORTHO_PREVIEW_FILENAME = "Corvane_Orto_Onizleme.jpg";
// A photo claiming more pixels than this is never decoded (crafted or damaged headers).
inline constexpr std::uint64_t MAX_PREVIEW_PIXELS = 200'000'000;
// A footprint ray reaches at most this many heights above ground from the nadir point, so that a
// near-horizontal view cannot stretch the canvas.
inline constexpr double MAX_REACH_AGL = 5.0;

inline constexpr std::array<unsigned char, 3> kBg = {24, 26, 30};
// At most this many photos blend into one canvas pixel.
inline constexpr int MAX_BLEND = 4;
// Memory the preview may hold at once: canvas, decoded pixels and per-photo work together.
inline constexpr std::size_t PREVIEW_MEMORY_BUDGET = std::size_t{192} << 20;

// A JPEG image embedded in a photo file (EXIF thumbnail, multi-picture preview): its bytes'
// position in the file.
struct EmbeddedImage {
  std::uint64_t offset = 0, length = 0;
};

// One flight's share of the preview: its positioned triggers, its base and its photos.
struct PreviewFlight {
  std::vector<ppk::EventSolution> events;
  core::Vec3 base_ecef = core::Vec3::Zero();
  std::vector<std::filesystem::path> photos;
};

// The default camera when a photo's model is unknown.
const photos::CameraParams& _default_cam();

// One photo's projection model in the local ENU plane.
struct PhotoView {
  std::filesystem::path path;
  core::Vec3 centre = core::Vec3::Zero();   // east, north, ellipsoidal height of the exposure
  core::Mat3 rot = core::Mat3::Identity();  // columns: image right, image down, view axis in ENU
  double fx = 0, fy = 0, cx = 0, cy = 0;    // full-image pixels
  int width = 0, height = 0;
  double ground = 0;                    // ellipsoidal height of the photo's ground plane
  int order = 0;                        // exposure index in time order
  std::vector<EmbeddedImage> embedded;  // preview images inside the file, smallest first
  bool progressive = false;             // progressive JPEG: decoded with all its coefficients held

  struct Hit {
    double u = 0, v = 0, angle = 0;  // image position (full pixels), off-nadir angle (rad)
    bool valid = false;              // in front, inside the image and within reach
  };
  // A ground point (east, north) on this view's plane.
  Hit project(double east, double north) const;
  // 16 border points on the ground (four per side, clockwise from the top-left corner), each
  // pulled back to MAX_REACH_AGL heights from the nadir point; absent when a ray does not point
  // down.
  std::optional<std::vector<std::array<double, 2>>> footprint() const;
  double agl() const { return centre.z() - ground; }
};

// The mosaic canvas, north up.
struct Mosaic {
  int columns = 0, rows = 0;
  std::vector<unsigned char> rgb;  // rows x columns x 3
  std::vector<bool> covered;       // rows x columns
  double x_min = 0, y_max = 0;     // east and north of the top-left corner
  double m_px = 0;                 // metres per pixel
  int used = 0;                    // photos that contributed
  int from_embedded = 0;           // of those, taken from their embedded preview image
  std::size_t peak_bytes = 0;      // most memory held at once by the accounting of RenderLimits
};

struct RenderLimits {
  std::size_t memory_bytes = PREVIEW_MEMORY_BUDGET;
  // False decodes every photo whole at full size (for comparisons), still within the budget.
  bool reduced_decoding = true;
};

// (done, total) of the current phase -> continue? A false answer ends the call with
// corvane::Cancelled once the running work has ended.
using PreviewProgress = std::function<bool(std::size_t, std::size_t)>;

// R = NED2ENU * Rz(yaw) * Ry(pitch) * Rx(roll) * M0. All zero: looking north, horizontal, image
// right east; pitch -90: straight down.
core::Mat3 cam_to_enu(double yaw_deg, double pitch_deg, double roll_deg);

// `drone-dji:` fields of the first XMP packet in the JPEG header segments (within `limit` bytes),
// attributes winning over elements of the same name; empty for anything else.
std::map<std::string, std::string> read_head_xmp(const std::filesystem::path& path,
                                                 std::size_t limit = 4194304);

// The header facts the preview needs: XMP fields, the frame size (0 when not found) and the
// embedded JPEG images the EXIF (IFD1 thumbnail) and multi-picture (APP2 "MPF") indexes point at,
// smallest first; pointers outside the file are dropped.
struct HeadInfo {
  std::map<std::string, std::string> xmp;
  int width = 0, height = 0;
  std::vector<EmbeddedImage> embedded;
  bool progressive = false;
};
HeadInfo _read_head(const std::filesystem::path& path, std::size_t limit = 4194304);
std::map<std::string, std::string> _parse_dji_fields(std::string_view xmp);

// A field as a finite decimal number.
std::optional<double> _num(const std::map<std::string, std::string>& xmp, const std::string& key);
// (fx, fy, cx, cy) in full-image pixels.
std::array<double, 4> _intrinsics(const std::map<std::string, std::string>& xmp, int width,
                                  int height, const photos::CameraParams& camera);
// (yaw, pitch, roll) in degrees.
std::array<double, 3> _attitude(const std::map<std::string, std::string>& xmp,
                                std::optional<double> heading);
// Track heading at each position (degrees clockwise from north), straight runs winning at turns.
std::vector<std::optional<double>> _headings(const std::vector<std::array<double, 2>>& positions);

// Views of every solved, existing photo in exposure order (full GPS time). `warnings` receives a
// line per photo left out for its size.
std::vector<PhotoView> collect_views(const std::vector<PreviewFlight>& flights,
                                     std::optional<int> workers = std::nullopt,
                                     std::vector<std::string>* warnings = nullptr,
                                     const PreviewProgress& progress = {});

// The canvas at most max_dim pixels on its longer side; absent when no view lands on it.
std::optional<Mosaic> render_mosaic(const std::vector<PhotoView>& views, int max_dim = 1800,
                                    std::optional<int> workers = std::nullopt,
                                    std::vector<std::string>* warnings = nullptr,
                                    const PreviewProgress& progress = {},
                                    const RenderLimits& limits = {});

// Collects, renders and writes the JPEG at `out_path` (its folder created); returns the path, or
// absent when there is nothing to show. Throws corvane::Error when the file cannot be written.
std::optional<std::filesystem::path> build_ortho_preview(
    const std::vector<PreviewFlight>& flights, const std::filesystem::path& out_path,
    int max_dim = 1800, std::optional<int> workers = std::nullopt, int quality = 85,
    std::vector<std::string>* warnings = nullptr, const PreviewProgress& progress = {},
    const RenderLimits& limits = {});

}  // namespace corvane::report
