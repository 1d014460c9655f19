// Photo quality screening: empty, unreadable or corrupt files, a missing EXIF capture time, and
// blur measured as the variance of the Laplacian of a reduced greyscale copy (at most
// max_dim x max_dim pixels, greyscale 0-255). A photo is blurred when its score is below
// max(blur_floor, median score of its series x relative_fraction).
//
// Every per-photo problem becomes a reason code on that photo; screening itself never throws for a
// photo (a throwing progress callback leaves screen_photos once the running analyses finished).
// Analyses run on a pool of worker threads, each reading one file; results come back in order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/gps_time.h"

#include "photos/skip_reason.h"

namespace corvane::photos {

struct PhotoQuality {
  std::filesystem::path path;
  bool ok = true;
  // In the order the checks failed: ZeroByte, Unreadable, Corrupt, NoExifTime, Blurred.
  std::vector<SkipReason> reasons;
  std::optional<double> blur_score;
  std::optional<core::DateTime> capture_time;
};

// (done, total) -> continue; false stops further calls, not the work.
using PhotoProgress = std::function<bool(std::size_t done, std::size_t total)>;

// Greyscale pixels, row-major, values 0-255.
struct GrayImage {
  int width = 0, height = 0;
  std::vector<float> pixels;
  float at(int y, int x) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Variance of the four-neighbour Laplacian over the interior pixels; 0 for images under 3x3.
double laplacian_variance(const GrayImage& gray);

// Every check of one photo, including the blur score.
PhotoQuality analyse_photo(const std::filesystem::path& path, int max_dim = 1280);

// The file and EXIF checks with a score computed elsewhere (absent: the decode failed).
PhotoQuality _cpu_checks(const std::filesystem::path& path, std::optional<double> blur_score);

// The cheap checks alone, without decoding: an empty or unreadable file (ZeroByte, Unreadable),
// or one that is not a whole JPEG or a TIFF (Corrupt: another format
// under a photo's name, a JPEG cut short before its end marker). Reads only the first and last
// bytes; the capture time is left to matching. For jobs without screening, so that such a file
// never takes a trigger.
PhotoQuality check_photo_file(const std::filesystem::path& path);
std::vector<PhotoQuality> check_photo_files(const std::vector<std::filesystem::path>& paths,
                                            std::size_t io_workers = 0);

// Screens a series; results in the order of `paths`. io_workers = 0: one per hardware thread.
std::vector<PhotoQuality> screen_photos(const std::vector<std::filesystem::path>& paths,
                                        double blur_floor = 25.0, double relative_fraction = 0.25,
                                        const PhotoProgress& progress = {},
                                        std::size_t io_workers = 0);

}  // namespace corvane::photos
