/*
 * Turns photo paths into records that say whether a photo passes and, if not, why. A record starts
 * as ok and collects reasons: the file checks come first and end it on failure, then follows a
 * look at the first and last bytes, or a blur score and the capture time. Screening a series makes
 * a second pass over the finished records, since the blur threshold needs the median of their
 * scores.
 */
#include "photos/quality.h"

#include <algorithm>
#include <fstream>

#include "core/error.h"
#include "photos/exif_io.h"
#include "photos/gpu.h"
#include "photos/photo_pool.h"

namespace corvane::photos {

namespace fs = std::filesystem;

// Gathers the sum and the sum of squares in one pass, then takes the mean square minus the squared
// mean: Laplacians 2 and 6 give 40 / 2 - 4 * 4 = 4.
double laplacian_variance(const GrayImage& g) {
  if (g.width < 3 || g.height < 3) return 0.0;
  double sum = 0, sum_sq = 0;
  for (int y = 1; y < g.height - 1; ++y) {
    for (int x = 1; x < g.width - 1; ++x) {
      const double l =
          -4.0 * g.at(y, x) + g.at(y - 1, x) + g.at(y + 1, x) + g.at(y, x - 1) + g.at(y, x + 1);
      sum += l;
      sum_sq += l * l;
    }
  }
  const double n = static_cast<double>(g.width - 2) * (g.height - 2);
  const double mean = sum / n;
  return std::max(0.0, sum_sq / n - mean * mean);
}

namespace {

// The file checks shared by both entries; false when the photo is finished (size problems).
bool file_checks(PhotoQuality& q) {
  std::error_code ec;
  const auto size = fs::file_size(q.path, ec);
  if (!ec && size == 0) {
    q.ok = false;
    q.reasons.emplace_back(SkipReason::ZeroByte);
    return false;
  }
  // The size alone does not prove that the file can be read, so it is also opened; a failed size
  // lookup ends here too.
  if (ec || !std::ifstream(q.path, std::ios::binary)) {
    q.ok = false;
    q.reasons.emplace_back(SkipReason::Unreadable);
    return false;
  }
  return true;
}

void score_and_time(PhotoQuality& q, std::optional<double> score) {
  // An absent score ends the record before EXIF is read, so a corrupt photo never also gets
  // NoExifTime.
  if (!score) {
    q.ok = false;
    q.reasons.emplace_back(SkipReason::Corrupt);
    return;
  }
  q.blur_score = score;
  q.capture_time = read_capture_time(q.path);
  if (!q.capture_time) {
    q.ok = false;
    q.reasons.emplace_back(SkipReason::NoExifTime);
  }
}

}  // namespace

namespace {

// A JPEG starts with its SOI marker and ends with EOI (padding zeros after it are tolerated); a
// TIFF (and DNG) with its byte-order mark and 42.
bool whole_image_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char head[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(head), 4);
  if (in.gcount() < 4) return false;
  // A TIFF is accepted on its header alone; only a JPEG has its end examined.
  if ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42))
    return true;
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 4096);
  std::string buf(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(buf.data(), tail);
  if (in.gcount() != tail) return false;
  // A tail of FF D9 00 00 drops two zeros and passes; a tail of nothing but zeros brings end to 0
  // and fails.
  std::size_t end = buf.size();
  while (end > 0 && buf[end - 1] == '\0') --end;
  return end >= 2 && static_cast<unsigned char>(buf[end - 2]) == 0xFF &&
         static_cast<unsigned char>(buf[end - 1]) == 0xD9;
}

}  // namespace

PhotoQuality check_photo_file(const fs::path& path) {
  PhotoQuality q;
  q.path = path;
  if (!file_checks(q)) return q;
  if (!whole_image_file(path)) {
    q.ok = false;
    q.reasons.emplace_back(SkipReason::Corrupt);
  }
  return q;
}

std::vector<PhotoQuality> check_photo_files(const std::vector<fs::path>& paths,
                                            std::size_t io_workers) {
  return map_photos(paths.size(), io_workers, {},
                    [&](std::size_t i) { return check_photo_file(paths[i]); });
}

PhotoQuality _cpu_checks(const fs::path& path, std::optional<double> blur_score) {
  PhotoQuality q;
  q.path = path;
  if (file_checks(q)) score_and_time(q, blur_score);
  return q;
}

PhotoQuality analyse_photo(const fs::path& path, int max_dim) {
  PhotoQuality q;
  q.path = path;
  if (!file_checks(q)) return q;
  std::optional<double> score;
  if (const auto gray = _decode_gray(path, max_dim)) score = laplacian_variance(*gray);
  score_and_time(q, score);
  return q;
}

std::vector<PhotoQuality> screen_photos(const std::vector<fs::path>& paths, double blur_floor,
                                        double relative_fraction, const PhotoProgress& progress,
                                        std::size_t io_workers) {
  std::vector<PhotoQuality> out;
  out.reserve(paths.size());
  std::optional<std::vector<std::optional<double>>> gpu_scores;
  if (has_gpu()) gpu_scores = blur_scores_gpu(paths, 1280, std::nullopt, progress);
  // Scores are joined to paths by index, so a result of another length is dropped and the whole
  // series analysed photo by photo.
  if (gpu_scores && gpu_scores->size() == paths.size()) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      out.push_back(_cpu_checks(paths[i], (*gpu_scores)[i]));
  } else {
    out = map_photos(paths.size(), io_workers, progress,
                     [&](std::size_t i) { return analyse_photo(paths[i]); });
  }

  // Blur relative to the series, so that the decision follows the scene.
  std::vector<double> scores;
  for (const auto& q : out)
    if (q.blur_score) scores.push_back(*q.blur_score);
  if (scores.empty()) return out;
  std::sort(scores.begin(), scores.end());
  const std::size_t n = scores.size();
  const double median = n % 2 ? scores[n / 2] : (scores[n / 2 - 1] + scores[n / 2]) / 2.0;
  // Scores 40, 100, 200 and 300 have the median 150; with a fraction of 0.25 and a floor of 25 the
  // threshold is 37.5.
  const double threshold = std::max(blur_floor, median * relative_fraction);
  for (auto& q : out) {
    // A photo that already lacks a capture time gets Blurred as its second reason, so the first
    // one stays in front for tag_photos.
    if (q.blur_score && *q.blur_score < threshold) {
      q.ok = false;
      q.reasons.emplace_back(SkipReason::Blurred);
    }
  }
  return out;
}

}  // namespace corvane::photos
