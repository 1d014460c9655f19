/*
 * Finds a camera's focal length and sensor size from photo metadata, and turns solved camera
 * positions into ground circles. resolve_camera_params reads the tags into a CameraTags, and
 * _resolve_from_tags picks the first source that yields a usable result. The resulting
 * CameraParams supplies the factor that footprint_circles multiplies by height above ground.
 */
#include "photos/camera.h"

#include <algorithm>
#include <cctype>

#include <exiv2/exiv2.hpp>

#include "photos/file_io.h"

namespace corvane::photos {

namespace fs = std::filesystem;

// Keys must be trimmed and lower case, since lookups pass make and model through key_text first.
// The map is built on the first call.
const std::map<std::pair<std::string, std::string>, CameraParams>& _camera_models() {
  static const std::map<std::pair<std::string, std::string>, CameraParams> models = {
      {{"dji", "l3"}, {14.45, 17.3, 10.85}},
  };
  return models;
}

namespace {

std::string key_text(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Zero and non-finite values count as absent, so the divisions by resolution and 35 mm focal
// length never divide by zero.
std::optional<double> positive(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v == 0.0) return std::nullopt;
  return v;
}

// A rational is its quotient (absent for a zero denominator); anything else is read as a number.
std::optional<double> number(const Exiv2::ExifData& ed, const char* key) {
  const auto it = ed.findKey(Exiv2::ExifKey(key));
  if (it == ed.end() || it->count() == 0) return std::nullopt;
  const auto t = it->typeId();
  if (t == Exiv2::unsignedRational || t == Exiv2::signedRational) {
    const auto r = it->toRational(0);
    if (r.second == 0) return std::nullopt;
    return positive(static_cast<double>(r.first) / r.second);
  }
  if (t == Exiv2::asciiString) {
    try {
      std::size_t used = 0;
      const std::string s = it->toString();
      // stod reads a leading number and ignores what follows, so "24 mm" gives 24; text without a
      // number throws and counts as absent.
      const double v = std::stod(s, &used);
      return positive(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return positive(static_cast<double>(it->toFloat(0)));
}

}  // namespace

std::optional<CameraParams> _resolve_from_tags(const CameraTags& t) {
  const auto focal = positive(t.focal);
  if (focal && positive(t.fp_xres) && positive(t.fp_yres)) {
    const int unit = t.fp_unit.value_or(2);
    // Unit 2 is the inch, also assumed when the tag is missing, and 3 the centimetre. 4000 pixels
    // at 5000 per inch make 4000 / 5000 * 25.4 = 20.32 mm.
    const double mm_per_unit = unit == 2 ? 25.4 : unit == 3 ? 10.0 : 1.0;
    const double w = t.width / *t.fp_xres * mm_per_unit, h = t.height / *t.fp_yres * mm_per_unit;
    if (w > 0 && h > 0) return CameraParams{*focal, w, h};
  }
  // The table needs no focal length from the photo, so a known model resolves even when those tags
  // are missing.
  const auto it = _camera_models().find({key_text(t.make), key_text(t.model)});
  if (it != _camera_models().end()) return it->second;
  const auto f35 = positive(t.focal35);
  if (focal && f35) {
    // A full-frame sensor is 36 mm wide: focal 12 with equivalent 24 gives 18 mm, and a 4000 x
    // 3000 image then gives a height of 13.5 mm. Without a pixel width the sensor is taken as
    // square.
    const double w = 36.0 * *focal / *f35;
    const double h = t.width > 0 ? w * t.height / t.width : w;
    if (w > 0 && h > 0) return CameraParams{*focal, w, h};
  }
  return std::nullopt;
}

std::optional<CameraParams> resolve_camera_params(const fs::path& photo_path) {
  try {
    _exiv2_setup();
    auto image = Exiv2::ImageFactory::open(photo_path.string());
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const auto& ed = image->exifData();
    CameraTags t;
    t.width = image->pixelWidth();
    t.height = image->pixelHeight();
    auto text = [&](const char* key) {
      const auto it = ed.findKey(Exiv2::ExifKey(key));
      return it == ed.end() ? std::string() : it->toString();
    };
    t.make = text("Exif.Image.Make");
    t.model = text("Exif.Image.Model");
    t.focal = number(ed, "Exif.Photo.FocalLength");
    t.focal35 = number(ed, "Exif.Photo.FocalLengthIn35mmFilm");
    t.fp_xres = number(ed, "Exif.Photo.FocalPlaneXResolution");
    t.fp_yres = number(ed, "Exif.Photo.FocalPlaneYResolution");
    // number drops a zero, so a unit of 0 also falls back to inches.
    if (const auto u = number(ed, "Exif.Photo.FocalPlaneResolutionUnit"))
      t.fp_unit = static_cast<int>(*u);
    return _resolve_from_tags(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<FootprintCircle> footprint_circles(const std::vector<ppk::EventSolution>& events,
                                               double base_height_ell, const CameraParams& camera,
                                               double min_agl, double max_agl) {
  std::vector<FootprintCircle> out;
  const double factor = camera.footprint_factor();
  for (const auto& e : events) {
    // Skipped events leave no placeholder, so the result can be shorter than the input and must
    // not be matched to it by index.
    if (!std::isfinite(e.height_ell)) continue;
    // min_agl must not exceed max_agl, or clamp is undefined. With base 100 and minimum 20, a
    // height of 180 gives 80, while 105 is raised from 5 to 20.
    const double agl = std::clamp(e.height_ell - base_height_ell, min_agl, max_agl);
    out.push_back({e.lat, e.lon, agl * factor});
  }
  return out;
}

}  // namespace corvane::photos
