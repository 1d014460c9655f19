/*
 * Turns a photo file into a small greyscale float image on the CPU. The first bytes, not the file
 * extension, pick the JPEG or TIFF decoder. The JPEG path reduces while decoding, the TIFF path
 * decodes the full frame first, and both end in the same block-averaging shrink. A decoding
 * failure, thrown or returned, comes out as an absent image. The accelerator functions share one
 * lazily built state whose device stays empty, so they report the CPU path.
 */
#include "photos/gpu.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <tiffio.h>
#include <turbojpeg.h>

#include "photos/file_io.h"

namespace corvane::photos {

namespace fs = std::filesystem;

GrayImage _shrink_to_fit(const GrayImage& img, int max_dim) {
  if (img.width <= max_dim && img.height <= max_dim) return img;
  // The tighter side sets one scale for both: 2640 x 1978 with max_dim 1280 gives min(0.485,
  // 0.647), so the result is 1280 x 959.
  const double s =
      std::min(static_cast<double>(max_dim) / img.width, static_cast<double>(max_dim) / img.height);
  GrayImage out;
  out.width = std::max(1, static_cast<int>(std::lround(img.width * s)));
  out.height = std::max(1, static_cast<int>(std::lround(img.height * s)));
  out.width = std::min(out.width, max_dim);
  out.height = std::min(out.height, max_dim);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0.0f);
  // Each output pixel averages the source block it covers.
  std::vector<int> x0(out.width + 1), y0(out.height + 1);
  // Block edges by integer division, in 64 bits so the product cannot overflow: 10 source columns
  // onto 4 give edges 0, 2, 5, 7, 10. The blocks meet without gap or overlap, and the last edge is
  // exactly the source width.
  for (int x = 0; x <= out.width; ++x)
    x0[x] = static_cast<int>(static_cast<long long>(x) * img.width / out.width);
  for (int y = 0; y <= out.height; ++y)
    y0[y] = static_cast<int>(static_cast<long long>(y) * img.height / out.height);
  std::vector<double> row(out.width);
  for (int oy = 0; oy < out.height; ++oy) {
    std::fill(row.begin(), row.end(), 0.0);
    const int ya = y0[oy], yb = std::max(y0[oy + 1], ya + 1);
    for (int y = ya; y < yb; ++y) {
      const float* src = img.pixels.data() + static_cast<std::size_t>(y) * img.width;
      for (int ox = 0; ox < out.width; ++ox) {
        const int xa = x0[ox], xb = std::max(x0[ox + 1], xa + 1);
        double sum = 0;
        for (int x = xa; x < xb; ++x) sum += src[x];
        // Adds the mean of one source row of the block. Rows of a block are equally wide, so
        // dividing by the row count later gives the plain block mean.
        row[ox] += sum / (xb - xa);
      }
    }
    for (int ox = 0; ox < out.width; ++ox)
      out.pixels[static_cast<std::size_t>(oy) * out.width + ox] =
          static_cast<float>(row[ox] / (yb - ya));
  }
  return out;
}

namespace {

std::optional<GrayImage> decode_jpeg(const std::string& data, int max_dim) {
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  } tj;
  if (!tj.h) return std::nullopt;
  const auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj.h, buf, size, &w, &h, &subsamp, &cs) != 0 || w <= 0 || h <= 0)
    return std::nullopt;
  // The largest of 1/8, 1/4, 1/2 that still leaves at least max_dim on the smaller ratio, so the
  // decoder never expands the full frame of a big photo.
  const int ratio = std::min(w / max_dim, h / max_dim);
  // For 5280 x 3956 and max_dim 1280 the ratios are 4 and 3, so ratio is 3 and 1/2 is chosen: 2640
  // x 1978, which _shrink_to_fit then finishes. A ratio below 2 keeps the full size.
  int denom = 1;
  for (int d : {8, 4, 2})
    if (ratio >= d) {
      denom = d;
      break;
    }
  const tjscalingfactor sf{1, denom};
  GrayImage img;
  img.width = TJSCALED(w, sf);
  img.height = TJSCALED(h, sf);
  std::vector<unsigned char> px(static_cast<std::size_t>(img.width) * img.height);
  // A nonzero result covers warnings as well as errors, so the pixels may still be usable and the
  // cause has to be told apart.
  if (tjDecompress2(tj.h, buf, size, px.data(), img.width, 0, img.height, TJPF_GRAY, 0) != 0) {
    // A truncated file decodes with a warning and grey filler: that is a damaged photo. Other
    // warnings (stray bytes between markers) leave a usable image.
    if (tjGetErrorCode(tj.h) == TJERR_FATAL) return std::nullopt;
    if (std::strstr(tjGetErrorStr2(tj.h), "Premature end") != nullptr) return std::nullopt;
  }
  img.pixels.assign(px.begin(), px.end());
  return img;
}

std::optional<GrayImage> decode_tiff(const fs::path& path, int max_dim) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { TIFFSetWarningHandler(nullptr); });
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), [](TIFF* t) {
    if (t) TIFFClose(t);
  });
  if (!tif) return std::nullopt;
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  // A missing size tag leaves 0 and is refused here. The cap also holds the RGBA buffer, 4 bytes a
  // pixel, to 1.6 GB and keeps both sides within int for the casts below.
  if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > 400'000'000ull) return std::nullopt;
  std::vector<uint32_t> rgba(static_cast<std::size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0))
    return std::nullopt;
  GrayImage img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.pixels.resize(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // Example: R 200, G 100, B 50 gives 124200 / 1000 = 124.2, floored to 124.
    const uint32_t p = rgba[i];
    // ITU-R 601 luma, as an 8-bit greyscale conversion gives.
    img.pixels[i] = static_cast<float>(
        std::floor((TIFFGetR(p) * 299 + TIFFGetG(p) * 587 + TIFFGetB(p) * 114) / 1000.0));
  }
  return _shrink_to_fit(img, max_dim);
}

}  // namespace

std::optional<GrayImage> _decode_gray(const fs::path& path, int max_dim) {
  try {
    // decode_jpeg divides by max_dim, so zero must be stopped here.
    if (max_dim < 1) return std::nullopt;
    const std::string data = _read_all(path);
    std::optional<GrayImage> img;
    if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xD8)
      img = decode_jpeg(data, max_dim);
    else if (data.size() >= 4 && (data.compare(0, 2, "II") == 0 || data.compare(0, 2, "MM") == 0))
      img = decode_tiff(path, max_dim);
    if (!img || img->pixels.empty()) return std::nullopt;
    // Finishes the JPEG reduction; a TIFF image already fits and passes unchanged.
    return _shrink_to_fit(*img, max_dim);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

struct AcceleratorState {
  std::optional<std::string> device;  // absent: no tensor library in this build
};

const AcceleratorState& accelerator() {
  static std::once_flag once;
  static AcceleratorState s;
  std::call_once(once, [] {
    core::logger("photos.gpu")
        ->info("GPU tensor library not installed; image math uses the CPU path");
  });
  return s;
}

}  // namespace

std::optional<std::string> gpu_device() {
  return accelerator().device;
}

bool has_gpu() {
  const auto& d = accelerator().device;
  // An absent device ends the test before the dereference.
  return d && (*d == "cuda" || *d == "mps");
}

std::string gpu_backend_label() {
  const auto& d = accelerator().device;
  return d ? *d : std::string(CPU_FALLBACK_LABEL);
}

std::optional<std::vector<std::optional<double>>> blur_scores_gpu(
    const std::vector<fs::path>& /*paths*/, int /*max_dim*/,
    std::optional<std::size_t> /*batch_size*/, const PhotoProgress& /*progress*/) {
  // No tensor library in this build: the CPU path scores every photo.
  return std::nullopt;
}

}  // namespace corvane::photos
