/*
 * Builds a quick orthomosaic JPEG from geotagged drone photos by laying each one on a flat ground
 * plane of its own. collect_views pairs photos with position events, reads size, lens and attitude
 * from the file heads and gives one _View per usable photo in a shared east/north plane.
 * render_mosaic sizes a canvas from the footprints, finds the smallest off-nadir tangent per pixel
 * in a first pass, then decodes and blends in a second pass the photos close to that best. Both
 * passes go through Projector::scan_row with the same arguments, so the second meets just the
 * pixels the first has scored. build_ortho_preview chains the two and encodes the result.
 */
#include "report/ortho_preview.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <turbojpeg.h>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "core/thread_pool.h"
#include "photos/exif_io.h"
#include "photos/tagger.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

auto olog() {
  return core::logger("report.ortho");
}

// A missing, zero or negative request falls back to the hardware count, which the standard lets be
// 0 when unknown; the result is therefore at least 1, and thread and band counts can be derived
// from it without a zero check.
int worker_count(std::optional<int> workers) {
  if (workers && *workers > 0) return *workers;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// A decimal number taking the whole text (a leading '+' allowed); locale-independent.
std::optional<double> parse_number(std::string_view s) {
  s = core::trim(s);
  // std::from_chars refuses a leading plus, which is why it is dropped by hand: "+12.5" reads as
  // 12.5, while a lone "+" ends up empty and gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12m", and the finite check is needed because
  // from_chars accepts "inf" and "nan" as numbers.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_name_char(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char holds for bytes
  // above 127 where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

// Fallback for a flight whose first photo gives no camera parameters. The static lives for the
// whole program, so the reference stays valid.
const photos::CameraParams& _default_cam() {
  static const photos::CameraParams cam{14.45, 17.3, 10.85};
  return cam;
}

// Read right to left: m0 turns camera axes (x right, y down, z forward) into body axes (forward,
// right, down), roll, pitch and yaw turn those into north-east-down, and ned2enu swaps the first
// two and flips the third. With yaw 0, pitch -90, roll 0 the optical axis becomes (0, 0, -1),
// image right points east and image up points north.
core::Mat3 cam_to_enu(double yaw_deg, double pitch_deg, double roll_deg) {
  const double y = yaw_deg * core::DEG2RAD, p = pitch_deg * core::DEG2RAD,
               r = roll_deg * core::DEG2RAD;
  core::Mat3 rz, ry, rx, m0, ned2enu;
  rz << std::cos(y), -std::sin(y), 0, std::sin(y), std::cos(y), 0, 0, 0, 1;
  ry << std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p);
  rx << 1, 0, 0, 0, std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r);
  m0 << 0, 0, 1, 1, 0, 0, 0, 1, 0;
  ned2enu << 0, 1, 0, 1, 0, 0, 0, 0, -1;
  return ned2enu * rz * ry * rx * m0;
}

// Scans the text for the prefix instead of parsing XML, so a damaged packet still yields the
// fields that can be read. The character before the prefix tells an opening tag from an attribute;
// a slash means a closing tag and is passed over. Values are copied raw, with no entity decoding.
std::map<std::string, std::string> _parse_dji_fields(std::string_view x) {
  static constexpr std::string_view NS = "drone-dji:";
  std::map<std::string, std::string> elements, attributes;
  for (std::size_t at = x.find(NS); at != std::string_view::npos; at = x.find(NS, at + 1)) {
    const std::size_t name_at = at + NS.size();
    std::size_t end = name_at;
    while (end < x.size() && is_name_char(x[end])) ++end;
    if (end == name_at) continue;
    const std::string name(x.substr(name_at, end - name_at));
    const char before = at > 0 ? x[at - 1] : '\0';
    if (before == '<') {
      // <drone-dji:Name>text</drone-dji:Name>
      if (end >= x.size() || x[end] != '>') continue;
      const std::string close = "</drone-dji:" + name + ">";
      const std::size_t stop = x.find(close, end + 1);
      if (stop == std::string_view::npos) continue;
      // emplace keeps the first element of a name, while a repeated attribute below overwrites the
      // earlier one.
      elements.emplace(name, std::string(x.substr(end + 1, stop - end - 1)));
    } else if (before != '/') {
      // drone-dji:Name="value"
      std::size_t i = end;
      while (i < x.size() && std::isspace(static_cast<unsigned char>(x[i]))) ++i;
      if (i >= x.size() || x[i] != '=') continue;
      ++i;
      while (i < x.size() && std::isspace(static_cast<unsigned char>(x[i]))) ++i;
      if (i >= x.size() || (x[i] != '"' && x[i] != '\'')) continue;
      const std::size_t stop = x.find(x[i], i + 1);
      if (stop == std::string_view::npos) continue;
      attributes[name] = std::string(x.substr(i + 1, stop - i - 1));
    }
  }
  // When a field occurs in both forms, the attribute value replaces the element's.
  for (auto& [k, v] : attributes) elements[k] = std::move(v);
  return elements;
}

// Walks the JPEG segments from the start and reads only those that matter, so the pixel data is
// never touched. It returns whatever was found before a stop: a width of 0 means no usable frame
// header, and an empty map means no XMP fields.
_HeadInfo _read_head(const fs::path& path, std::size_t limit) {
  _HeadInfo out;
  try {
    std::ifstream f(path, std::ios::binary);
    unsigned char soi[2];
    if (!f.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8) return out;
    bool have_xmp = false;
    std::string payload;
    // The limit is tested where a segment starts, so one that begins below it is still read whole.
    // After a failed seek or read tellg gives -1, which becomes a huge unsigned value and ends the
    // loop.
    while (static_cast<std::size_t>(f.tellg()) < limit) {
      unsigned char h[4];
      if (!f.read(reinterpret_cast<char*>(h), 4) || h[0] != 0xFF) break;
      const int marker = h[1];
      if (marker == 0xDA || marker == 0xD9) break;
      // The big-endian length counts its own two bytes, hence the refusal of anything below 2 and
      // the len - 2 for the payload. For example 0x00 0x11 means 17, so 15 bytes follow.
      const int len = (h[2] << 8) | h[3];
      if (len < 2) break;
      // C4, C8 and CC lie in the same marker range but are not frame headers (Huffman tables, a
      // reserved code and arithmetic conditioning), so reading a size from them would give
      // nonsense.
      const bool sof =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      const bool app1 = marker == 0xE1 && !have_xmp;
      if (sof || app1) {
        payload.resize(static_cast<std::size_t>(len - 2));
        if (!f.read(payload.data(), static_cast<std::streamsize>(payload.size()))) break;
        // Byte 0 is the sample precision, then come height and width as two bytes each. Only the
        // first frame header with a nonzero width counts.
        if (sof && payload.size() >= 5 && out.width == 0) {
          const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
          out.height = (b[1] << 8) | b[2];
          out.width = (b[3] << 8) | b[4];
        } else if (app1 && payload.size() >= photos::_XMP_MARKER.size() &&
                   std::string_view(payload).substr(0, photos::_XMP_MARKER.size()) ==
                       photos::_XMP_MARKER) {
          // An APP1 segment without the XMP marker, such as Exif, leaves have_xmp false, so the
          // search goes on to the next APP1.
          out.xmp = _parse_dji_fields(std::string_view(payload).substr(photos::_XMP_MARKER.size()));
          have_xmp = true;
        }
      } else {
        f.seekg(len - 2, std::ios::cur);
      }
      if (have_xmp && out.width > 0) break;
    }
  } catch (const std::exception& e) {
    olog()->debug("{}: header not read: {}", path.string(), e.what());
  }
  return out;
}

std::map<std::string, std::string> read_head_xmp(const fs::path& path, std::size_t limit) {
  return _read_head(path, limit).xmp;
}

// A missing field and one that is not wholly a finite number look the same to the caller, which
// then takes its next fallback.
std::optional<double> _num(const std::map<std::string, std::string>& xmp, const std::string& key) {
  const auto it = xmp.find(key);
  if (it == xmp.end()) return std::nullopt;
  return parse_number(it->second);
}

// Returns fx, fy, cx, cy in full-image pixels from the first usable source: DewarpData, then the
// calibrated focal length, then the camera's focal length over its sensor size. In the last case
// 10 mm on a 20 mm wide sensor with 4000 columns gives fx = 2000.
std::array<double, 4> _intrinsics(const std::map<std::string, std::string>& xmp, int width,
                                  int height, const photos::CameraParams& camera) {
  const auto text = [&](const char* k, const char* fallback) {
    const auto it = xmp.find(k);
    return std::string(it == xmp.end() ? fallback : it->second);
  };
  const std::string dewarp = text("DewarpData", "");
  const auto semi = dewarp.find(';');
  // DewarpData is used only when it has a semicolon, after which the numbers start, and DewarpFlag
  // is not "1"; a missing flag counts as "0".
  if (semi != std::string::npos && core::trim(text("DewarpFlag", "0")) != "1") {
    std::vector<double> nums;
    bool readable = true;
    std::string_view rest = std::string_view(dewarp).substr(semi + 1);
    while (readable) {
      const auto comma = rest.find(',');
      const std::string_view part = core::trim(rest.substr(0, comma));
      // Empty parts between commas are skipped, not counted as zeros, so the numbers after one
      // move up a place.
      if (!part.empty()) {
        std::string_view p = part;
        if (p.front() == '+') p.remove_prefix(1);
        double v = 0;
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (ec != std::errc() || end != p.data() + p.size())
          readable = false;
        else
          nums.push_back(v);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Offsets are measured from the image centre: "x;3700,3700,-10,5" on a 5280 x 3956 image gives
    // cx = 2630 and cy = 1983. The finite check is needed because from_chars reads "nan" without
    // an error, and one unreadable number anywhere discards the whole list.
    if (readable && nums.size() >= 4 &&
        std::all_of(nums.begin(), nums.begin() + 4, [](double v) { return std::isfinite(v); }) &&
        nums[0] > 0)
      return {nums[0], nums[1], width / 2.0 + nums[2], height / 2.0 + nums[3]};
  }
  if (const auto f = _num(xmp, "CalibratedFocalLength"); f && *f > 0) {
    const auto cx = _num(xmp, "CalibratedOpticalCenterX");
    const auto cy = _num(xmp, "CalibratedOpticalCenterY");
    // An optical centre of 0 is taken as not set and replaced by the middle of the image.
    return {*f, *f, cx && *cx != 0 ? *cx : width / 2.0, cy && *cy != 0 ? *cy : height / 2.0};
  }
  return {camera.focal_mm / camera.sensor_w_mm * width,
          camera.focal_mm / camera.sensor_h_mm * height, width / 2.0, height / 2.0};
}

// The three angles must come from the same prefix, Camera before Gimbal, so that values from two
// different sources are never mixed. Otherwise the photo is taken as looking straight down, with
// the flight heading as yaw, or 0 if that is missing too.
std::array<double, 3> _attitude(const std::map<std::string, std::string>& xmp,
                                std::optional<double> heading) {
  for (const char* prefix : {"Camera", "Gimbal"}) {
    const std::string p(prefix);
    const auto y = _num(xmp, p + "YawDegree"), pi = _num(xmp, p + "PitchDegree"),
               r = _num(xmp, p + "RollDegree");
    if (y && pi && r) return {*y, *pi, *r};
  }
  return {heading.value_or(0.0), -90.0, 0.0};
}

// Estimates a heading in degrees clockwise from north for each point from its neighbours in time.
// On a straight stretch both adjoining segments are added, so the longer one weighs more; at a
// turn the segment that better continues its own line wins. For (0,0), (0,10), (10,10) the
// headings are 0, 90 and 90: the middle point is a tie, which goes to the forward segment.
std::vector<std::optional<double>> _headings(const std::vector<std::array<double, 2>>& p) {
  using Seg = std::optional<std::array<double, 2>>;
  const auto n = static_cast<long>(p.size());
  const auto seg = [&](long i, long j) -> Seg {
    if (i < 0 || j < 0 || i >= n || j >= n) return std::nullopt;
    const std::array<double, 2> d{p[j][0] - p[i][0], p[j][1] - p[i][1]};
    // Two exposures at the same spot have no direction; without this the cosine below would divide
    // by zero.
    if (std::hypot(d[0], d[1]) <= 1e-6) return std::nullopt;
    return d;
  };
  const auto agree = [](const Seg& a, const Seg& b) {
    // A missing segment scores -2, below any real cosine, so it loses against each segment that
    // exists.
    if (!a || !b) return -2.0;
    return ((*a)[0] * (*b)[0] + (*a)[1] * (*b)[1]) /
           (std::hypot((*a)[0], (*a)[1]) * std::hypot((*b)[0], (*b)[1]));
  };
  std::vector<std::optional<double>> out;
  out.reserve(p.size());
  for (long i = 0; i < n; ++i) {
    const Seg back = seg(i - 1, i), fwd = seg(i, i + 1);
    Seg d;
    // At the ends of the track, or beside a repeated position, only one segment may exist; with
    // neither, the heading stays empty.
    if (!back || !fwd)
      d = back ? back : fwd;
    else if (agree(back, fwd) > 0.7)
      d = std::array<double, 2>{(*back)[0] + (*fwd)[0], (*back)[1] + (*fwd)[1]};
    else
      d = agree(fwd, seg(i + 1, i + 2)) >= agree(back, seg(i - 2, i - 1)) ? fwd : back;
    // East goes first in atan2, which makes 0 north and 90 east rather than the mathematical
    // angle.
    if (d)
      out.emplace_back(std::atan2((*d)[0], (*d)[1]) * core::RAD2DEG);
    else
      out.emplace_back();
  }
  return out;
}

// Projects a point of this photo's ground plane into the image. Points at or behind the camera
// plane return early with only the angle set, since dividing by their depth would mirror them into
// the picture.
_View::Hit _View::project(double east, double north) const {
  Hit h;
  const core::Vec3 d(east - centre.x(), north - centre.y(), ground - centre.z());
  const core::Vec3 c = rot.transpose() * d;
  const double len = d.norm();
  // The clamp keeps rounding from pushing the cosine past 1, where acos gives no number; a point
  // at the camera itself counts as straight below.
  h.angle = std::acos(std::clamp(len > 0 ? -d.z() / len : 1.0, -1.0, 1.0));
  if (c.z() <= 1e-6) return h;
  h.u = fx * c.x() / c.z() + cx;
  h.v = fy * c.y() / c.z() + cy;
  // The reach is a horizontal radius that scales with height above ground, and a camera at or
  // below its ground has none.
  const double reach = MAX_REACH_AGL * std::max(agl(), 0.0);
  h.valid = h.u >= 0 && h.u < width && h.v >= 0 && h.v < height &&
            d.x() * d.x() + d.y() * d.y() <= reach * reach;
  return h;
}

// Casts 16 border points, corners included, onto the ground plane, going round the image from the
// top left. The result holds either all 16 points or nothing.
std::optional<std::vector<std::array<double, 2>>> _View::footprint() const {
  const double w = width, hgt = height;
  std::vector<std::array<double, 2>> border;
  for (double t : {0.0, 0.25, 0.5, 0.75}) border.push_back({t * w, 0});
  for (double t : {0.0, 0.25, 0.5, 0.75}) border.push_back({w, t * hgt});
  for (double t : {0.0, 0.25, 0.5, 0.75}) border.push_back({w - t * w, hgt});
  for (double t : {0.0, 0.25, 0.5, 0.75}) border.push_back({0, hgt - t * hgt});
  const double reach = MAX_REACH_AGL * std::max(agl(), 0.0);
  std::vector<std::array<double, 2>> out;
  out.reserve(border.size());
  for (const auto& [u, v] : border) {
    const core::Vec3 ray = rot * core::Vec3((u - cx) / fx, (v - cy) / fy, 1.0);
    // One ray that does not point downward voids the footprint, as it never meets the ground. The
    // negated comparison also catches a ray that is not a number.
    if (!(ray.z() < -1e-6)) return std::nullopt;
    // Scales the ray until it drops to the ground: with the camera at 100, the ground at 0 and a
    // ray z of -0.5, s is 200.
    const double s = (ground - centre.z()) / ray.z();
    double de = s * ray.x(), dn = s * ray.y();
    // A ray close to the horizon would land kilometres away: stop it at the reach.
    const double dist = std::hypot(de, dn);
    if (dist > reach && dist > 0) {
      de *= reach / dist;
      dn *= reach / dist;
    }
    out.push_back({centre.x() + de, centre.y() + dn});
  }
  return out;
}

namespace {

struct Pair {
  fs::path photo;
  ppk::EventSolution event;
  // Points into the cameras vector of collect_views and is filled in once the flight's camera has
  // been stored.
  const photos::CameraParams* camera = nullptr;
  double base_height = 0;
};

std::string too_big_text(const fs::path& p, int w, int h) {
  return fmt::format(
      "{}: {} x {} pixels exceed the preview's {} megapixel limit; left out of the "
      "orthomosaic preview",
      p.filename().string(), w, h, MAX_PREVIEW_PIXELS / 1'000'000);
}

// The product is formed in 64 bits because two large int sides could overflow. Both callers rule
// out zero and negative sizes first, as a negative one would wrap to a huge number.
bool too_big(int w, int h) {
  return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > MAX_PREVIEW_PIXELS;
}

}  // namespace

// Gives one view per photo that matched a usable event and has a readable size, in time order.
// Missing files are skipped without a warning; oversized photos are skipped with one.
std::vector<_View> collect_views(const std::vector<PreviewFlight>& flights,
                                 std::optional<int> workers, std::vector<std::string>* warnings,
                                 const PreviewProgress& progress) {
  std::vector<photos::CameraParams> cameras;
  // This reserve is what keeps the Pair pointers valid: at most one camera is added per flight, so
  // the vector never reallocates.
  cameras.reserve(flights.size());
  std::vector<Pair> pairs;
  for (const auto& fl : flights) {
    std::vector<fs::path> existing;
    for (const auto& p : fl.photos) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) existing.push_back(p);
    }
    if (existing.empty() || fl.events.empty()) continue;
    // One camera is resolved from the first existing photo and used for the whole flight.
    cameras.push_back(photos::resolve_camera_params(existing.front()).value_or(_default_cam()));
    const double base_h = core::ecef_to_geodetic(fl.base_ecef).height;
    for (auto& [photo, ev] : photos::match_photos_to_events(existing, fl.events).matched)
      if (ev.status != ppk::NONE) pairs.push_back({photo, ev, nullptr, base_h});
    // The pairs just added are the tail with no camera yet, so walking backwards until one has a
    // camera covers exactly this flight.
    for (auto it = pairs.rbegin(); it != pairs.rend() && !it->camera; ++it)
      it->camera = &cameras.back();
  }
  if (pairs.empty()) return {};
  // Full GPS time, so that a flight across a week boundary stays in order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.event.gps_seconds() < b.event.gps_seconds();
  });

  // The plane is centred on the mean position of all pairs, which keeps the coordinates small.
  // Event latitudes and longitudes are in degrees, the geodetic calls take radians.
  double lat0 = 0, lon0 = 0;
  for (const auto& p : pairs) {
    lat0 += p.event.lat;
    lon0 += p.event.lon;
  }
  lat0 = lat0 / pairs.size() * core::DEG2RAD;
  lon0 = lon0 / pairs.size() * core::DEG2RAD;
  const core::Vec3 origin = core::geodetic_to_ecef(lat0, lon0, 0.0);
  const core::Mat3 enu = core::enu_matrix(lat0, lon0);
  std::vector<std::array<double, 2>> plane;
  plane.reserve(pairs.size());
  for (const auto& p : pairs) {
    // Origin and points are all put at height 0, so that flying height does not stretch the
    // horizontal distances. plane, headings and pairs share one index from here on.
    const core::Vec3 d = enu * (core::geodetic_to_ecef(p.event.lat * core::DEG2RAD,
                                                       p.event.lon * core::DEG2RAD, 0.0) -
                                origin);
    plane.push_back({d.x(), d.y()});
  }
  const auto headings = _headings(plane);

  struct Collected {
    std::optional<_View> view;
    std::optional<std::string> warning;
  };
  core::ThreadPool pool(std::min<int>(worker_count(workers), static_cast<int>(pairs.size())));
  const auto results = core::parallel_map_index(
      pool, pairs.size(),
      [&](std::size_t k) {
        Collected c;
        const Pair& p = pairs[k];
        const _HeadInfo head = _read_head(p.photo);
        // Without a size there is nothing to project, so the photo drops out with neither view nor
        // warning.
        if (head.width <= 0 || head.height <= 0) return c;
        if (too_big(head.width, head.height)) {
          c.warning = too_big_text(p.photo, head.width, head.height);
          return c;
        }
        _View v;
        v.path = p.photo;
        v.width = head.width;
        v.height = head.height;
        const auto k4 = _intrinsics(head.xmp, v.width, v.height, *p.camera);
        v.fx = k4[0];
        v.fy = k4[1];
        v.cx = k4[2];
        v.cy = k4[3];
        const auto att = _attitude(head.xmp, headings[k]);
        v.rot = cam_to_enu(att[0], att[1], att[2]);
        // Height above ground starts as the event height minus the base height, which takes the
        // ground to be level with the base. An event at 250 over a base at 130 gives 120.
        double agl = p.event.height_ell - p.base_height;
        const auto abs_alt = _num(head.xmp, "AbsoluteAltitude");
        const auto lrf_alt = _num(head.xmp, "LRFTargetAbsAlt");
        const auto status = head.xmp.find("LRFStatus");
        const bool lrf_ok =
            status == head.xmp.end() || core::trim(status->second) == std::string_view("Normal");
        // A measured target altitude takes precedence, provided LRFStatus is absent or "Normal".
        // Only the difference of the two altitudes is used, so a shared vertical offset cancels:
        // 245 and 150 give 95, and the ground lies 95 below the event height.
        if (abs_alt && lrf_alt && lrf_ok) agl = *abs_alt - *lrf_alt;
        // This must come before the clamp, which would pass a value that is not a number straight
        // through. The lower bound also keeps the ground below the camera, as scan_row needs.
        if (!std::isfinite(agl)) agl = 5.0;
        agl = std::clamp(agl, 5.0, 2000.0);
        v.centre = core::Vec3(plane[k][0], plane[k][1], p.event.height_ell);
        v.ground = p.event.height_ell - agl;
        // The index in time order, from which render_mosaic later derives a tiny weight bonus.
        v.order = static_cast<int>(k);
        c.view = std::move(v);
        return c;
      },
      progress ? core::MapProgress(progress) : core::MapProgress());
  // Warnings are logged and collected here after the parallel part, so the tasks never touch the
  // caller's vector.
  std::vector<_View> views;
  for (const auto& c : results) {
    if (c.warning) {
      olog()->warn("{}", *c.warning);
      if (warnings) warnings->push_back(*c.warning);
    }
    if (c.view) views.push_back(*c.view);
  }
  return views;
}

namespace {

// Canvas columns [c0, c1) and rows [r0, r1), both half-open.
struct Window {
  int c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  int cols() const { return c1 - c0; }
  int rows() const { return r1 - r0; }
};

struct Texture {
  int width = 0, height = 0;
  const unsigned char* rgb = nullptr;  // width x height x 3, owned by the thread's buffers
};

// Each thread keeps its file and pixel buffers from one photo to the next: fresh buffers of
// several megabytes per photo cost more in page faults than the decoding itself.
struct DecodeBuffers {
  std::vector<unsigned char> file, pixels;
};
thread_local DecodeBuffers tl_buffers;

// Opening at the end gives the size from tellg. The buffer only grows and may be longer than the
// file, which is why the valid length is handed back separately; an empty file counts as a
// failure.
bool read_into(const fs::path& path, std::vector<unsigned char>& buf, std::size_t& size) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const auto end = f.tellg();
  if (end <= 0) return false;
  size = static_cast<std::size_t>(end);
  if (buf.size() < size) buf.resize(size);
  f.seekg(0);
  return static_cast<bool>(f.read(reinterpret_cast<char*>(buf.data()), end));
}

struct JpegError {
  jpeg_error_mgr mgr;  // first, so that the library's pointer is this object's
  std::jmp_buf jump;
  bool ended_early = false;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// to the setjmp in decode_rows turns a fatal error into a false result.
extern "C" void jpeg_error_jump(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}
// Negative levels are warnings. Only the premature end of data is remembered; other messages are
// dropped instead of printed.
extern "C" void jpeg_message_quiet(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<JpegError*>(c->err)->ended_early = true;
}

// Rows [row_lo, row_hi) of the image decoded at 1/denom into out (row stride out_w x 3); the rows
// after row_hi are never entropy-decoded. Only plain C objects live here, as the error path
// leaves by longjmp. Returns false for data the library refuses or that ends early.
bool decode_rows(const unsigned char* data, std::size_t size, unsigned denom, unsigned char* out,
                 int out_w, int out_h, int row_lo, int row_hi) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_jump;
  err.mgr.emit_message = jpeg_message_quiet;
  // Set before the first library call that can fail, so that each later error lands here and
  // releases the decoder.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output buffer was sized from another library's reading of the header, so a different size
  // here would write past its end or shift the rows.
  if (static_cast<int>(cinfo.output_width) != out_w ||
      static_cast<int>(cinfo.output_height) != out_h || cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (row_lo > 0) jpeg_skip_scanlines(&cinfo, static_cast<JDIMENSION>(row_lo));
  while (static_cast<int>(cinfo.output_scanline) < row_hi) {
    // output_scanline also counts the skipped rows, so each row lands at its place in the full
    // frame. Rows outside the range keep whatever the buffer held before and must not be sampled.
    JSAMPROW row = out + static_cast<std::size_t>(cinfo.output_scanline) * out_w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // A scan that ran out of data is filled with grey by the library: a damaged photo.
  const bool ended_early = err.ended_early;
  // Abort rather than finish: jpeg_finish_decompress raises an error when rows are left unread,
  // which is the normal case here.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return !ended_early;
}

// A reduced RGB decode at least req_w x req_h (or the full frame), at the coarsest DCT scale
// that gives it, of the rows that image rows v_lo..v_hi (full-image pixels) sample; absent for
// anything the library cannot read or an oversized frame. The pixels live in this thread's
// buffers until its next decode.
std::optional<Texture> decode_scaled(const fs::path& path, int req_w, int req_h, double v_lo,
                                     double v_hi, std::optional<std::string>& warning) {
  DecodeBuffers& b = tl_buffers;
  std::size_t size = 0;
  try {
    if (!read_into(path, b.file, size)) return std::nullopt;
  } catch (const std::exception& e) {
    olog()->debug("{}: not read: {}", path.string(), e.what());
    return std::nullopt;
  }
  int w = 0, h = 0;
  {
    // The destructor releases the handle on the early return as well. Only the header is read
    // here, so the size limit can be applied before any pixel memory is reserved.
    struct Handle {
      tjhandle h = tjInitDecompress();
      ~Handle() {
        if (h) tjDestroy(h);
      }
    } tj;
    int subsamp = 0, cs = 0;
    if (!tj.h || tjDecompressHeader3(tj.h, b.file.data(), size, &w, &h, &subsamp, &cs) != 0 ||
        w <= 0 || h <= 0)
      return std::nullopt;
  }
  if (too_big(w, h)) {
    warning = too_big_text(path, w, h);
    return std::nullopt;
  }
  tjscalingfactor sf{1, 1};
  // Tries the coarsest scale first and ends at full size if none fits. For 5280 x 3956 and a
  // request of 800 x 599, 1/8 gives 660 x 495, too small, and 1/4 gives 1320 x 989, which is
  // taken.
  for (int denom : {8, 4, 2, 1}) {
    sf = {1, denom};
    if (TJSCALED(w, sf) >= req_w && TJSCALED(h, sf) >= req_h) break;
  }
  Texture t;
  t.width = TJSCALED(w, sf);
  t.height = TJSCALED(h, sf);
  const std::size_t need = static_cast<std::size_t>(t.width) * t.height * 3;
  if (b.pixels.size() < need) b.pixels.resize(need);
  // The rows bilinear sampling reaches, with one to spare either side.
  const double sv = static_cast<double>(t.height) / h;
  // The -0.5 moves from edge to centre coordinates, as in the sampler. With 4000 rows reduced to
  // 1000 and v from 2000 to 2400, sampling touches rows 499 to 600, and the range becomes 498 up
  // to but not including 602.
  const int row_lo = std::clamp(static_cast<int>(std::floor(v_lo * sv - 0.5)) - 1, 0, t.height);
  const int row_hi = std::clamp(static_cast<int>(std::floor(v_hi * sv - 0.5)) + 3, 0, t.height);
  if (!decode_rows(b.file.data(), size, static_cast<unsigned>(sf.denom), b.pixels.data(), t.width,
                   t.height, row_lo, row_hi))
    return std::nullopt;
  t.rgb = b.pixels.data();
  return t;
}

// One job's share of the canvas: the pixels it takes part in, with weighted colour and weight.
struct Contribution {
  // Stays false when the photo wins no pixel or cannot be decoded; such a result is not added to
  // the canvas.
  bool used = false;
  std::optional<std::string> warning;
  std::vector<std::uint32_t> pixel;  // canvas index
  std::vector<float> rgbw;           // per pixel: r*w, g*w, b*w, w
  std::vector<float> at;             // scratch: per used pixel u, v, weight
};

// Contributions already added to the canvas, handed back to later jobs: their buffers keep their
// pages, where fresh ones of a few megabytes each would be mapped and faulted in for every photo.
class SpareContributions {
 public:
  // Clearing the vectors keeps their capacity, which is the point of the reuse. The lock covers
  // only the move, so threads hardly wait on each other.
  Contribution take() {
    Contribution c;
    {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        c = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    c.used = false;
    c.warning.reset();
    c.pixel.clear();
    c.rgbw.clear();
    c.at.clear();
    return c;
  }
  void give(Contribution&& c) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::vector<Contribution> spare_;
};

// The projection of _View::project for many pixels: the same arithmetic, leaving out early the
// points that are behind, out of reach or outside the image. Instead of the off-nadir angle it
// gives the square of its tangent (horizontal over vertical distance), which orders views the
// same way without an arccosine per pixel and keeps its precision near nadir.
struct Projector {
  double rt[9];  // rot transposed, row-major
  // ce and cn are the camera's east and north, dz the ground height relative to the camera, so
  // negative when the ground lies below.
  double ce, cn, dz, inv_dz2, reach2, fx, fy, cx, cy, w, h;
  explicit Projector(const _View& v)
      : ce(v.centre.x()),
        cn(v.centre.y()),
        dz(v.ground - v.centre.z()),
        inv_dz2(dz != 0 ? 1.0 / (dz * dz) : 0.0),
        reach2(std::pow(MAX_REACH_AGL * std::max(v.agl(), 0.0), 2)),
        fx(v.fx),
        fy(v.fy),
        cx(v.cx),
        cy(v.cy),
        w(v.width),
        h(v.height) {
    // Each row of rt is one camera axis in east/north/up; the last row therefore gives the depth
    // along the optical axis.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rt[r * 3 + c] = v.rot(c, r);
  }
  // Calls hit_at(c, u, v, tan2) for every column c in [c0, c1) of the canvas row at north whose
  // centre (east0 + c * step) the photo sees within its reach, with (u, v) the image point and
  // tan2 the squared tangent of the off-nadir angle. Along a row every quantity of the projection
  // is linear in c (the reach is a circle), so the columns the photo cannot see are cut away in
  // closed form and one division is left per pixel. A ground plane at or above the camera is never
  // in reach (reach2 is 0 there), so dz < 0 for every hit.
  template <class F>
  void scan_row(double north, double east0, double step, int c0, int c1, F&& hit_at) const {
    if (dz >= 0 || c0 >= c1) return;
    // rest is what the squared reach leaves for the east direction on this row; a negative value
    // means the row misses the circle altogether.
    const double dn = north - cn, rest = reach2 - dn * dn;
    if (rest < 0) return;
    const double d0 = east0 - ce;  // de = d0 + c step
    // Each camera coordinate is written as start + c * step, for example z = z0 + c * zs. This is
    // possible because only east changes along a row.
    const double z0 = rt[7] * dn + rt[8] * dz + rt[6] * d0, zs = rt[6] * step;
    const double x0 = rt[1] * dn + rt[2] * dz + rt[0] * d0, xs = rt[0] * step;
    const double y0 = rt[4] * dn + rt[5] * dz + rt[3] * d0, ys = rt[3] * step;
    double lo = c0, hi = c1 - 1;
    // g0 + c gs >= 0 keeps c on one side of a root.
    const auto keep = [&](double g0, double gs) {
      if (gs > 0)
        lo = std::max(lo, -g0 / gs);
      else if (gs < 0)
        hi = std::min(hi, -g0 / gs);
      else if (g0 < 0)
        hi = -std::numeric_limits<double>::infinity();  // false on the whole row
    };
    const double r = std::sqrt(rest);
    // The reach circle as bounds on c, from -r <= d0 + c * step <= r. This relies on a positive
    // step.
    lo = std::max(lo, (-r - d0) / step);
    hi = std::min(hi, (r - d0) / step);
    keep(z0, zs);
    if (fx > 0 && fy > 0) {
      // With z > 0: 0 <= u < w and 0 <= v < h, multiplied out by z.
      keep(fx * x0 + cx * z0, fx * xs + cx * zs);
      // The upper limits u < w and v < h are the same kind of condition with the sign turned
      // round.
      keep(-(fx * x0 + (cx - w) * z0), -(fx * xs + (cx - w) * zs));
      keep(fy * y0 + cy * z0, fy * ys + cy * zs);
      keep(-(fy * y0 + (cy - h) * z0), -(fy * ys + (cy - h) * zs));
    }
    // Empty ranges leave here, before the conversion to int, which is undefined for the infinite
    // bound keep can set. Past this line both bounds are finite, as they lie between c0 and c1 -
    // 1.
    if (!(lo <= hi)) return;
    // One column of margin on each side: the exact test below decides.
    const int ca = std::max(c0, static_cast<int>(std::floor(lo)) - 1);
    const int cb = std::min(c1 - 1, static_cast<int>(std::ceil(hi)) + 1);
    for (int c = ca; c <= cb; ++c) {
      const double de = d0 + c * step;
      const double h2 = de * de + dn * dn;
      if (h2 > reach2) continue;
      const double z = z0 + c * zs;
      if (z <= 1e-6) continue;
      const double iz = 1.0 / z;
      const double uu = fx * (x0 + c * xs) * iz + cx;
      if (!(uu >= 0 && uu < w)) continue;
      const double vv = fy * (y0 + c * ys) * iz + cy;
      if (!(vv >= 0 && vv < h)) continue;
      // The last argument is horizontal over vertical distance, squared: 30 m aside and 100 m
      // below gives 0.09, a tangent of 0.3. Narrowing to float can round u up to the full width,
      // which the sampler's clamp absorbs.
      hit_at(c, static_cast<float>(uu), static_cast<float>(vv), h2 * inv_dz2);
    }
  }
};

// The seam weight exp(-max(rel, 0) / tau) of a view whose off-nadir angle exceeds the best one's
// by rel, from the tangent of that difference x = (ta - tb) / (1 + ta tb): a table with linear
// interpolation over [0, tan(cut)] instead of an arctangent and an exponential per pixel.
class SeamWeight {
 public:
  SeamWeight(double tau, double cut) : tau_(tau) {
    // From a right angle on, every view is within the cut.
    x_cut_ = cut < std::numbers::pi / 2 ? std::tan(cut) : std::numeric_limits<double>::infinity();
    // Table entries are evenly spaced in the tangent. The limit of 1.5 radians keeps the last
    // entry finite when the cut nears or passes a right angle.
    step_ = std::tan(std::min(cut, 1.5)) / (N - 1);
    for (int i = 0; i < N; ++i)
      table_[i] = static_cast<float>(std::exp(-std::atan(i * step_) / tau_));
  }
  // Whether the view takes part at all (rel <= cut).
  bool within(double x) const { return x <= x_cut_; }
  float operator()(double x) const {
    // The best view itself lands here, possibly slightly below zero because the best tangent was
    // stored as a float.
    if (x <= 0) return 1.0f;
    const double at = x / step_;
    // Beyond the table the formula is evaluated directly, which also keeps the i + 1 lookup below
    // inside the array.
    if (at >= N - 1) return static_cast<float>(std::exp(-std::atan(x) / tau_));
    const int i = static_cast<int>(at);
    const float f = static_cast<float>(at - i);
    return table_[i] + (table_[i + 1] - table_[i]) * f;
  }

 private:
  static constexpr int N = 4096;
  double tau_, x_cut_, step_;
  std::array<float, N> table_{};
};

}  // namespace

// Returns nothing when no view has a usable footprint, none sees a canvas pixel, or none of the
// chosen photos can be decoded. Throws Cancelled when the progress callback returns false.
std::optional<Mosaic> render_mosaic(const std::vector<_View>& views, int max_dim,
                                    std::optional<int> workers, std::vector<std::string>* warnings,
                                    const PreviewProgress& progress) {
  struct Placed {
    // Points into the caller's views, which outlive the tasks because this function waits for all
    // of them before it leaves.
    const _View* view;
    std::vector<std::array<double, 2>> fp;
  };
  std::vector<Placed> placed;
  for (const auto& v : views) {
    auto fp = v.footprint();
    if (!fp) continue;
    const bool finite = std::all_of(fp->begin(), fp->end(), [](const auto& p) {
      return std::isfinite(p[0]) && std::isfinite(p[1]);
    });
    if (finite) placed.push_back({&v, std::move(*fp)});
  }
  if (placed.empty() || max_dim < 1) return std::nullopt;

  double x_min = std::numeric_limits<double>::infinity(), y_min = x_min;
  double x_max = -x_min, y_max = -x_min;
  for (const auto& p : placed)
    for (const auto& [e, n] : p.fp) {
      x_min = std::min(x_min, e);
      x_max = std::max(x_max, e);
      y_min = std::min(y_min, n);
      y_max = std::max(y_max, n);
    }
  Mosaic m;
  // The floor of 1 metre keeps the pixel size above zero when all footprints collapse to a point.
  const double span = std::max({x_max - x_min, y_max - y_min, 1.0});
  // No finer than half the ground size of the sharpest photo's pixel: a finer canvas shows
  // nothing more and only multiplies the work (small photos over a small area).
  double finest = std::numeric_limits<double>::infinity();
  for (const auto& p : placed) {
    const double f = std::max(p.view->fx, p.view->fy);
    // Height over focal length is the ground size of one photo pixel straight below: 100 m and
    // 4000 px give 0.025 m.
    if (f > 0 && p.view->agl() > 0) finest = std::min(finest, p.view->agl() / f);
  }
  // The canvas fills max_dim unless that would be too fine. A 50 m span over 10000 pixels asks for
  // 0.005 m; with the 0.025 m photo above it is raised to 0.0125 m, giving 4000 pixels.
  m.m_px = span / max_dim;
  if (std::isfinite(finest)) m.m_px = std::max(m.m_px, 0.5 * finest);
  // The tolerance keeps rounding noise from adding an empty last row or column.
  m.columns = std::max(1, static_cast<int>(std::ceil((x_max - x_min) / m.m_px - 1e-9)));
  m.rows = std::max(1, static_cast<int>(std::ceil((y_max - y_min) / m.m_px - 1e-9)));
  m.columns = std::min(m.columns, max_dim);
  m.rows = std::min(m.rows, max_dim);
  m.x_min = x_min;
  m.y_max = y_max;
  const int cols = m.columns, rows = m.rows;
  const double mpx = m.m_px;
  // Positions are those of pixel centres. Row 0 is the northern edge, so north falls as the row
  // number grows.
  const auto east_of = [&](int c) { return x_min + (c + 0.5) * mpx; };
  const auto north_of = [&](int r) { return y_max - (r + 0.5) * mpx; };

  // Runs parallel to placed; an empty entry means the footprint covers no canvas pixel. The box is
  // only a coarse bound, and scan_row makes the exact cut.
  std::vector<std::optional<Window>> windows(placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    double e0 = placed[i].fp[0][0], e1 = e0, n0 = placed[i].fp[0][1], n1 = n0;
    for (const auto& [e, n] : placed[i].fp) {
      e0 = std::min(e0, e);
      e1 = std::max(e1, e);
      n0 = std::min(n0, n);
      n1 = std::max(n1, n);
    }
    Window w;
    w.c0 = std::max(static_cast<int>((e0 - x_min) / mpx), 0);
    w.c1 = std::min(static_cast<int>(std::ceil((e1 - x_min) / mpx)), cols);
    w.r0 = std::max(static_cast<int>((y_max - n1) / mpx), 0);
    w.r1 = std::min(static_cast<int>(std::ceil((y_max - n0) / mpx)), rows);
    if (w.cols() > 0 && w.rows() > 0) windows[i] = w;
  }

  const int threads = worker_count(workers);
  core::ThreadPool pool(threads);
  const std::size_t npx = static_cast<std::size_t>(cols) * rows;

  // Best-angle pass in bands of rows, so that no two tasks write the same pixel. It keeps the
  // squared tangent of the smallest off-nadir angle, then its tangent.
  std::vector<float> best(npx, std::numeric_limits<float>::infinity());
  // Never more bands than rows, so no band is empty; several per thread even out the load when
  // photos cluster in one part of the canvas.
  const int bands = std::min(rows, threads * 4);
  std::vector<std::vector<char>> seen_in_band =
      core::parallel_map_index(pool, static_cast<std::size_t>(bands), [&](std::size_t b) {
        std::vector<char> seen(placed.size(), 0);
        // The end of one band is computed just like the start of the next, so there are no gaps or
        // overlaps: 1000 rows in 12 bands give 0 to 83, 83 to 166 and so on.
        const int ra = static_cast<int>(static_cast<long>(rows) * b / bands);
        const int rb = static_cast<int>(static_cast<long>(rows) * (b + 1) / bands);
        for (std::size_t i = 0; i < placed.size(); ++i) {
          if (!windows[i]) continue;
          const Window& w = *windows[i];
          const Projector proj(*placed[i].view);
          for (int r = std::max(ra, w.r0); r < std::min(rb, w.r1); ++r) {
            float* row = best.data() + static_cast<std::size_t>(r) * cols;
            proj.scan_row(north_of(r), east_of(0), mpx, w.c0, w.c1,
                          [&](int c, float, float, double tan2) {
                            seen[i] = 1;
                            row[c] = std::min(row[c], static_cast<float>(tan2));
                          });
          }
        }
        for (int r = ra; r < rb; ++r) {
          float* row = best.data() + static_cast<std::size_t>(r) * cols;
          // Pixels no photo sees stay infinite. The render pass never reads them, since it visits
          // only pixels that some view has hit.
          for (int c = 0; c < cols; ++c) row[c] = std::sqrt(row[c]);
        }
        return seen;
      });
  // Keeps the views that hit at least one pixel, in their given order, which is later the order of
  // adding.
  std::vector<std::size_t> jobs;
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (std::any_of(seen_in_band.begin(), seen_in_band.end(),
                    [i](const std::vector<char>& s) { return s[i] != 0; }))
      jobs.push_back(i);
  if (jobs.empty()) return std::nullopt;

  std::vector<double> agls;
  for (std::size_t j : jobs) agls.push_back(placed[j].view->agl());
  std::sort(agls.begin(), agls.end());
  const std::size_t na = agls.size();
  const double agl_med = na % 2 ? agls[na / 2] : (agls[na / 2 - 1] + agls[na / 2]) / 2.0;
  // tau is the angle that 2.5 canvas pixels span at the median height. With 0.05 m pixels at 100 m
  // it is 0.00125 radians and the cut 0.0075, about 15 pixels on the ground near nadir, where the
  // weight has fallen to exp(-6), roughly 0.0025.
  const double tau = 2.5 * mpx / std::max(agl_med, 1.0);
  const double cut = 6.0 * tau;
  const SeamWeight seam(tau, cut);
  const double nviews = static_cast<double>(views.size());

  SpareContributions spares;
  // Runs on several threads at once: it only reads best, placed and windows, and writes to its own
  // Contribution. Weights are worked out first, so that only photos that contribute are decoded.
  const auto render = [&](std::size_t i) {
    Contribution out = spares.take();
    const _View& v = *placed[i].view;
    const Window& w = *windows[i];
    const Projector proj(v);
    // Later photos get a slightly larger weight: order 50 of 100 views gives 1.00005.
    const float order_factor = static_cast<float>(1.0 + 0.0001 * v.order / nviews);
    std::vector<float>& at = out.at;
    const std::size_t guess = static_cast<std::size_t>(w.cols()) * w.rows() / 4;
    at.reserve(guess * 3);
    out.pixel.reserve(guess);
    for (int r = w.r0; r < w.r1; ++r) {
      proj.scan_row(north_of(r), east_of(0), mpx, w.c0, w.c1,
                    [&](int c, float u, float vv, double tan2) {
                      const std::size_t k = static_cast<std::size_t>(r) * cols + c;
                      // tan(angle - best) from the two tangents.
                      const double ta = std::sqrt(tan2), tb = best[k];
                      // With ta = 0.30 and tb = 0.29, x is 0.01 / 1.087 = 0.0092; under the cut of
                      // 0.0075 from the example above this view would leave the pixel to the
                      // better one.
                      const double x = (ta - tb) / (1.0 + ta * tb);
                      if (!seam.within(x)) return;
                      out.pixel.push_back(static_cast<std::uint32_t>(k));
                      at.insert(at.end(), {u, vv, seam(x) * order_factor});
                    });
    }
    if (out.pixel.empty()) return out;  // wins nothing: never decoded
    // Asks for about two texture pixels per canvas pixel along the longer window side, but never
    // more than the photo has. A 400 x 300 window and a 5280 x 3956 photo give the request 800 x
    // 599.
    const int target = 2 * std::max(w.cols(), w.rows());
    const int req_w = std::min(v.width, target);
    const int req_h = std::min(
        v.height,
        std::max(1, static_cast<int>(static_cast<long long>(target) * v.height / v.width)));
    // The image rows actually sampled, which limit the decoding. The list is not empty here
    // because of the return above.
    float v_lo = at[1], v_hi = at[1];
    for (std::size_t k = 1; k < out.pixel.size(); ++k) {
      v_lo = std::min(v_lo, at[k * 3 + 1]);
      v_hi = std::max(v_hi, at[k * 3 + 1]);
    }
    const auto tex = decode_scaled(v.path, req_w, req_h, v_lo, v_hi, out.warning);
    if (!tex) {
      // The pixel list is dropped so that it matches the empty colour list; used stays false, and
      // any warning travels back with the result.
      out.pixel.clear();
      return out;
    }
    const float su = static_cast<float>(tex->width) / v.width;
    const float sv = static_cast<float>(tex->height) / v.height;
    // Staying just short of the last index keeps the right and lower neighbours inside the frame;
    // a side of one pixel is held at 0.
    const float xmax = std::max(tex->width - 1.001f, 0.0f);
    const float ymax = std::max(tex->height - 1.001f, 0.0f);
    out.rgbw.resize(out.pixel.size() * 4);  // no page faults when the buffer is a spare's
    for (std::size_t k = 0; k < out.pixel.size(); ++k) {
      const float wt = at[k * 3 + 2];
      // From full-image to texture coordinates, with pixel centres at whole numbers: u = 100 at a
      // quarter scale gives 24.5, halfway between columns 24 and 25.
      const float x = std::clamp(at[k * 3] * su - 0.5f, 0.0f, xmax);
      const float y = std::clamp(at[k * 3 + 1] * sv - 0.5f, 0.0f, ymax);
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const int x1 = std::min(x0 + 1, tex->width - 1), y1 = std::min(y0 + 1, tex->height - 1);
      const float fx = x - x0, fy = y - y0;
      const unsigned char* p00 = &tex->rgb[(static_cast<std::size_t>(y0) * tex->width + x0) * 3];
      const unsigned char* p01 = &tex->rgb[(static_cast<std::size_t>(y0) * tex->width + x1) * 3];
      const unsigned char* p10 = &tex->rgb[(static_cast<std::size_t>(y1) * tex->width + x0) * 3];
      const unsigned char* p11 = &tex->rgb[(static_cast<std::size_t>(y1) * tex->width + x1) * 3];
      for (int ch = 0; ch < 3; ++ch) {
        const float top = p00[ch] + (p01[ch] - p00[ch]) * fx;
        const float bottom = p10[ch] + (p11[ch] - p10[ch]) * fx;
        // Colour is stored already multiplied by its weight, so the canvas needs only sums and one
        // division at the end.
        out.rgbw[k * 4 + ch] = (top + (bottom - top) * fy) * wt;
      }
      out.rgbw[k * 4 + 3] = wt;
    }
    out.used = true;
    return out;
  };

  // Render pass: a bounded number of jobs in flight, results added in job order by this thread.
  std::vector<float> sums(npx * 4, 0.0f);
  const std::size_t in_flight = static_cast<std::size_t>(threads) * 2;
  // Each task holds its own share of the flag. Once it is set, tasks that have not begun return an
  // empty result without decoding.
  auto skip = std::make_shared<std::atomic<bool>>(false);
  std::deque<std::future<Contribution>> pending;
  std::size_t next = 0;
  // Must finish before the function unwinds, since the tasks hold references to render and through
  // it to local data. Errors raised while waiting are swallowed so the first one reaches the
  // caller.
  const auto drain = [&] {
    skip->store(true);
    for (auto& f : pending) {
      core::wait_helping(pool, f);
      try {
        f.get();
      } catch (...) {
        // Already leaving with the first error.
      }
    }
    pending.clear();
  };
  try {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      // Tops up the queue to in_flight jobs ahead of the one being added, which bounds the memory
      // held by finished contributions.
      while (next < jobs.size() && next < j + in_flight) {
        const std::size_t i = jobs[next++];
        pending.push_back(
            pool.submit([&render, i, skip] { return skip->load() ? Contribution{} : render(i); }));
      }
      // Waiting for the oldest job rather than for whichever ends first fixes the order of the
      // floating-point sums, so the image does not depend on thread timing.
      core::wait_helping(pool, pending.front());
      Contribution c = pending.front().get();
      pending.pop_front();
      if (c.warning) {
        olog()->warn("{}", *c.warning);
        if (warnings) warnings->push_back(*c.warning);
      }
      if (c.used) {
        ++m.used;
        for (std::size_t k = 0; k < c.pixel.size(); ++k) {
          float* dst = sums.data() + static_cast<std::size_t>(c.pixel[k]) * 4;
          for (int ch = 0; ch < 4; ++ch) dst[ch] += c.rgbw[k * 4 + ch];
        }
      }
      spares.give(std::move(c));
      // Reported after the photo has been added, counting also jobs that contributed nothing.
      if (progress && !progress(j + 1, jobs.size())) throw Cancelled();
    }
  } catch (...) {
    drain();
    tl_buffers = {};
    throw;
  }
  // This thread helped with the jobs: its buffers go now, the pool's went with its threads.
  tl_buffers = {};
  if (m.used == 0) return std::nullopt;

  m.rgb.resize(npx * 3);
  m.covered.assign(npx, false);
  for (std::size_t k = 0; k < npx; ++k) {
    const float wsum = sums[k * 4 + 3];
    // A contributing weight is at least about 0.0025, so this threshold separates only pixels that
    // received nothing; they get the background colour.
    if (wsum > 1e-6f) {
      m.covered[k] = true;
      // Dividing by the weight sum gives the blend, and 0.5 rounds to nearest: 200 at weight 1 and
      // 100 at weight 0.25 give 225 / 1.25 = 180.
      for (int ch = 0; ch < 3; ++ch)
        m.rgb[k * 3 + ch] =
            static_cast<unsigned char>(std::clamp(sums[k * 4 + ch] / wsum + 0.5f, 0.0f, 255.0f));
    } else {
      for (int ch = 0; ch < 3; ++ch) m.rgb[k * 3 + ch] = _BG[ch];
    }
  }
  return m;
}

// Returns the written path, or nothing, with no file written, when there is no mosaic. The
// progress callback serves both stages, so its count starts again for the second.
std::optional<fs::path> build_ortho_preview(const std::vector<PreviewFlight>& flights,
                                            const fs::path& out_path, int max_dim,
                                            std::optional<int> workers, int quality,
                                            std::vector<std::string>* warnings,
                                            const PreviewProgress& progress) {
  const auto views = collect_views(flights, workers, warnings, progress);
  const auto mosaic = render_mosaic(views, max_dim, workers, warnings, progress);
  if (!mosaic) return std::nullopt;
  std::string bytes;
  {
    tjhandle tj = tjInitCompress();
    if (!tj) throw Error("JPEG encoder not available for the orthomosaic preview");
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With a null buffer TurboJPEG allocates the output itself, so it has to be released with
    // tjFree. The pitch of 0 means rows without padding, and the quality is forced into 1 to 100.
    const int rc = tjCompress2(tj, mosaic->rgb.data(), mosaic->columns, 0, mosaic->rows, TJPF_RGB,
                               &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    if (rc == 0) bytes.assign(reinterpret_cast<const char*>(buf), size);
    // The error text is fetched while the handle still exists, and the throw waits until buffer
    // and handle are released.
    const std::string why = rc == 0 ? "" : tjGetErrorStr2(tj);
    tjFree(buf);
    tjDestroy(tj);
    if (rc != 0) throw Error("orthomosaic preview not encoded: " + why);
  }
  // A bare file name has no parent, and an empty path is not something create_directories can
  // make.
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  // Reached only after successful encoding, so a failed one leaves an existing file at this path
  // as it was.
  core::write_file_atomic(out_path, bytes);
  olog()->info("ortho preview: {}x{}, {}/{} photos, {:.2f} m/px -> {}", mosaic->columns,
               mosaic->rows, mosaic->used, views.size(), mosaic->m_px,
               out_path.filename().string());
  return out_path;
}

}  // namespace corvane::report
