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
#include "core/platform.h"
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

// A TIFF structure inside a header segment (EXIF, multi-picture index), read with its byte order;
// every read outside the segment answers 0.
struct TiffView {
  std::string_view b;
  bool big = false;
  explicit TiffView(std::string_view bytes) : b(bytes) {
    big = b.size() >= 2 && b[0] == 'M' && b[1] == 'M';
  }
  bool valid() const { return b.size() >= 8 && (big || (b[0] == 'I' && b[1] == 'I')); }
  std::uint32_t u(std::size_t at, int n) const {
    if (at + n > b.size()) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const auto byte = static_cast<unsigned char>(b[at + (big ? i : n - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  // Value field of `tag` in the IFD at `ifd` (the offset for data longer than four bytes).
  std::optional<std::uint32_t> tag(std::uint32_t ifd, unsigned id, std::uint32_t* count = nullptr,
                                   std::uint32_t* next = nullptr) const {
    const std::uint32_t n = u(ifd, 2);
    if (next) *next = u(ifd + 2 + std::size_t{12} * n, 4);
    for (std::uint32_t i = 0; i < n && i < 512; ++i) {
      const std::size_t e = ifd + 2 + std::size_t{12} * i;
      if (u(e, 2) != id) continue;
      if (count) *count = u(e + 4, 4);
      return u(e + 2, 2) == 3 ? u(e + 8, 2) : u(e + 8, 4);
    }
    return std::nullopt;
  }
};

// The IFD1 thumbnail of an EXIF TIFF structure that starts at file offset `at`.
void exif_thumbnail(std::string_view tiff, std::uint64_t at, std::vector<EmbeddedImage>& out) {
  const TiffView t(tiff);
  if (!t.valid()) return;
  std::uint32_t ifd1 = 0;
  t.tag(t.u(4, 4), 0, nullptr, &ifd1);
  if (ifd1 == 0) return;
  const auto off = t.tag(ifd1, 0x0201), len = t.tag(ifd1, 0x0202);
  if (off && len && *off > 0 && *len > 0) out.push_back({at + *off, *len});
}

// The pictures after the first of a multi-picture index whose TIFF structure starts at `at`.
void mpf_pictures(std::string_view tiff, std::uint64_t at, std::vector<EmbeddedImage>& out) {
  const TiffView t(tiff);
  if (!t.valid()) return;
  std::uint32_t bytes = 0;
  const auto list = t.tag(t.u(4, 4), 0xB002, &bytes);
  if (!list) return;
  for (std::uint32_t k = 0; k < bytes / 16 && k < 16; ++k) {
    const std::uint32_t size = t.u(*list + 16 * k + 4, 4), off = t.u(*list + 16 * k + 8, 4);
    // Offset 0 is the first picture, the photo itself.
    if (off > 0 && size > 0) out.push_back({at + off, size});
  }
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

HeadInfo _read_head(const fs::path& path, std::size_t limit) {
  HeadInfo out;
  try {
    std::ifstream f(path, std::ios::binary);
    unsigned char soi[2];
    if (!f.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8) return out;
    bool have_xmp = false;
    std::string payload;
    while (static_cast<std::size_t>(f.tellg()) < limit) {
      unsigned char h[4];
      if (!f.read(reinterpret_cast<char*>(h), 4) || h[0] != 0xFF) break;
      const int marker = h[1];
      if (marker == 0xDA || marker == 0xD9) break;
      const int len = (h[2] << 8) | h[3];
      if (len < 2) break;
      const bool sof =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      const bool app1 = marker == 0xE1 && !have_xmp;
      const bool app2 = marker == 0xE2;
      if (sof || app1 || app2) {
        const auto at = static_cast<std::uint64_t>(f.tellg());
        payload.resize(static_cast<std::size_t>(len - 2));
        if (!f.read(payload.data(), static_cast<std::streamsize>(payload.size()))) break;
        const std::string_view pv(payload);
        if (app1 && pv.substr(0, 6) == std::string_view("Exif\0\0", 6))
          exif_thumbnail(pv.substr(6), at + 6, out.embedded);
        if (app2 && pv.substr(0, 4) == std::string_view("MPF\0", 4))
          mpf_pictures(pv.substr(4), at + 4, out.embedded);
        if (sof && payload.size() >= 5 && out.width == 0) {
          out.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
          const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
          out.height = (b[1] << 8) | b[2];
          out.width = (b[3] << 8) | b[4];
        } else if (app1 && payload.size() >= photos::kXmpMarker.size() &&
                   std::string_view(payload).substr(0, photos::kXmpMarker.size()) ==
                       photos::kXmpMarker) {
          out.xmp = _parse_dji_fields(std::string_view(payload).substr(photos::kXmpMarker.size()));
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
  std::error_code ec;
  const auto file_size = fs::file_size(path, ec);
  std::erase_if(out.embedded, [&](const EmbeddedImage& e) {
    return ec || e.offset >= file_size || e.length > file_size - e.offset;
  });
  std::sort(out.embedded.begin(), out.embedded.end(),
            [](const EmbeddedImage& a, const EmbeddedImage& b) { return a.length < b.length; });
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

PhotoView::Hit PhotoView::project(double east, double north) const {
  Hit h;
  const core::Vec3 d(east - centre.x(), north - centre.y(), ground - centre.z());
  const core::Vec3 c = rot.transpose() * d;
  const double len = d.norm();
  h.angle = std::acos(std::clamp(len > 0 ? -d.z() / len : 1.0, -1.0, 1.0));
  if (c.z() <= 1e-6) return h;
  h.u = fx * c.x() / c.z() + cx;
  h.v = fy * c.y() / c.z() + cy;
  const double reach = MAX_REACH_AGL * std::max(agl(), 0.0);
  h.valid = h.u >= 0 && h.u < width && h.v >= 0 && h.v < height &&
            d.x() * d.x() + d.y() * d.y() <= reach * reach;
  return h;
}

std::optional<std::vector<std::array<double, 2>>> PhotoView::footprint() const {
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
    if (!(ray.z() < -1e-6)) return std::nullopt;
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

std::vector<PhotoView> collect_views(const std::vector<PreviewFlight>& flights,
                                     std::optional<int> workers, std::vector<std::string>* warnings,
                                     const PreviewProgress& progress) {
  std::vector<photos::CameraParams> cameras;
  cameras.reserve(flights.size());
  std::vector<Pair> pairs;
  for (const auto& fl : flights) {
    std::vector<fs::path> existing;
    for (const auto& p : fl.photos) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) existing.push_back(p);
    }
    if (existing.empty() || fl.events.empty()) continue;
    cameras.push_back(photos::resolve_camera_params(existing.front()).value_or(_default_cam()));
    const double base_h = core::ecef_to_geodetic(fl.base_ecef).height;
    for (auto& [photo, ev] : photos::match_photos_to_events(existing, fl.events).matched)
      if (ev.status != ppk::NONE) pairs.push_back({photo, ev, nullptr, base_h});
    for (auto it = pairs.rbegin(); it != pairs.rend() && !it->camera; ++it)
      it->camera = &cameras.back();
  }
  if (pairs.empty()) return {};
  // Full GPS time, so that a flight across a week boundary stays in order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.event.gps_seconds() < b.event.gps_seconds();
  });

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
    const core::Vec3 d = enu * (core::geodetic_to_ecef(p.event.lat * core::DEG2RAD,
                                                       p.event.lon * core::DEG2RAD, 0.0) -
                                origin);
    plane.push_back({d.x(), d.y()});
  }
  const auto headings = _headings(plane);

  struct Collected {
    std::optional<PhotoView> view;
    std::optional<std::string> warning;
  };
  core::ThreadPool pool(std::min<int>(worker_count(workers), static_cast<int>(pairs.size())));
  const auto results = core::parallel_map_index(
      pool, pairs.size(),
      [&](std::size_t k) {
        Collected c;
        const Pair& p = pairs[k];
        const HeadInfo head = _read_head(p.photo);
        if (head.width <= 0 || head.height <= 0) return c;
        if (too_big(head.width, head.height)) {
          c.warning = too_big_text(p.photo, head.width, head.height);
          return c;
        }
        PhotoView v;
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
        double agl = p.event.height_ell - p.base_height;
        const auto abs_alt = _num(head.xmp, "AbsoluteAltitude");
        const auto lrf_alt = _num(head.xmp, "LRFTargetAbsAlt");
        const auto status = head.xmp.find("LRFStatus");
        const bool lrf_ok =
            status == head.xmp.end() || core::trim(status->second) == std::string_view("Normal");
        if (abs_alt && lrf_alt && lrf_ok) agl = *abs_alt - *lrf_alt;
        if (!std::isfinite(agl)) agl = 5.0;
        agl = std::clamp(agl, 5.0, 2000.0);
        v.centre = core::Vec3(plane[k][0], plane[k][1], p.event.height_ell);
        v.ground = p.event.height_ell - agl;
        v.order = static_cast<int>(k);
        v.embedded = head.embedded;
        v.progressive = head.progressive;
        c.view = std::move(v);
        return c;
      },
      progress ? core::MapProgress(progress) : core::MapProgress());
  std::vector<PhotoView> views;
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

// The window, made large enough to hold pixel (r, c).
void grow(std::optional<Window>& w, int r, int c) {
  if (!w) {
    w = Window{c, c + 1, r, r + 1};
    return;
  }
  w->c0 = std::min(w->c0, c);
  w->c1 = std::max(w->c1, c + 1);
  w->r0 = std::min(w->r0, r);
  w->r1 = std::max(w->r1, r + 1);
}

// An allocator for the preview's large per-photo buffers: blocks of a megabyte and more get
// pages of their own, so that a finished photo's memory leaves the process at once instead of
// staying with the worker thread's heap (which made the resident size grow with the threads).
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t OWN_PAGES_FROM = std::size_t{1} << 20;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < OWN_PAGES_FROM) return std::allocator<T>().allocate(n);
    void* p = core::platform::map_pages(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < OWN_PAGES_FROM)
      std::allocator<T>().deallocate(p, n);
    else
      core::platform::unmap_pages(p, bytes);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};
template <class T>
using BigVector = std::vector<T, PageAllocator<T>>;

// Decoded pixels of rows [row0, row0 + rows) of an image of width x height (its scaled size).
struct Texture {
  int width = 0, height = 0, row0 = 0, rows = 0;
  BigVector<unsigned char> rgb;  // rows x width x 3
  bool embedded = false;
};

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

// Where a decode reads its JPEG from: bytes in memory, or an open file read as the decoder goes
// (so that the part after the last row needed is never read).
struct JpegInput {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = nullptr;
};

// Rows [row_lo, row_hi) of the image decoded at 1/denom into out (row_hi - row_lo rows of
// out_w x 3), after checking that the scaled frame is out_w x out_h; the rows after row_hi are
// never entropy-decoded. Only plain C objects live here, as the error path leaves by longjmp.
// Returns false for data the library refuses or that ends early.
bool decode_rows(const JpegInput& in, unsigned denom, unsigned char* out, int out_w, int out_h,
                 int row_lo, int row_hi) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_jump;
  err.mgr.emit_message = jpeg_message_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  if (in.file)
    jpeg_stdio_src(&cinfo, in.file);
  else
    jpeg_mem_src(&cinfo, in.data, static_cast<unsigned long>(in.size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (static_cast<int>(cinfo.output_width) != out_w ||
      static_cast<int>(cinfo.output_height) != out_h || cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (row_lo > 0) jpeg_skip_scanlines(&cinfo, static_cast<JDIMENSION>(row_lo));
  while (static_cast<int>(cinfo.output_scanline) < row_hi) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo.output_scanline - row_lo) * out_w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // A scan that ran out of data is filled with grey by the library: a damaged photo.
  const bool ended_early = err.ended_early;
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return !ended_early;
}

std::FILE* open_read(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// The frame size of a JPEG in memory, 0 x 0 when unreadable.
std::pair<int, int> jpeg_size(const std::string& bytes) {
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  } tj;
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (!tj.h || tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), &w, &h, &subsamp, &cs) != 0)
    return {0, 0};
  return {w, h};
}

// The coarsest DCT scale 1/denom of a w x h frame that is still at least req_w x req_h (1 when
// none is).
int coarsest_denom(int w, int h, int req_w, int req_h) {
  for (int denom : {8, 4, 2})
    if (TJSCALED(w, (tjscalingfactor{1, denom})) >= req_w &&
        TJSCALED(h, (tjscalingfactor{1, denom})) >= req_h)
      return denom;
  return 1;
}

// Embedded images larger than this are not worth reading as a preview.
constexpr std::uint64_t MAX_EMBEDDED_BYTES = 8u << 20;

// What one photo's decode is planned to take: from which image, at which scale, and the memory
// that needs at most.
struct DecodePlan {
  std::string embedded;  // the embedded JPEG's bytes; empty: the photo itself
  int src_w = 0, src_h = 0, denom = 1;
  int width() const { return TJSCALED(src_w, (tjscalingfactor{1, denom})); }
  int height() const { return TJSCALED(src_h, (tjscalingfactor{1, denom})); }
};

// The cheapest image of the photo with at least req_w x req_h pixels: its smallest embedded
// preview of the same shape (within 1 %) that is large enough, else the photo at the coarsest DCT
// scale that is. `full` asks for the photo itself at full size.
DecodePlan plan_decode(const PhotoView& v, int req_w, int req_h, bool full) {
  DecodePlan plan;
  plan.src_w = v.width;
  plan.src_h = v.height;
  if (full) return plan;
  plan.denom = coarsest_denom(v.width, v.height, req_w, req_h);
  for (const EmbeddedImage& e : v.embedded) {
    if (e.length > MAX_EMBEDDED_BYTES) break;  // smallest first
    std::string bytes(static_cast<std::size_t>(e.length), '\0');
    {
      std::ifstream f(v.path, std::ios::binary);
      if (!f.seekg(static_cast<std::streamoff>(e.offset)) ||
          !f.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        continue;
    }
    const auto [w, h] = jpeg_size(bytes);
    if (w < req_w || h < req_h || w <= 0 || h <= 0) continue;
    const double shape = static_cast<double>(w) / h,
                 photo = static_cast<double>(v.width) / v.height;
    if (std::abs(shape / photo - 1.0) > 0.01) continue;
    DecodePlan small;
    small.src_w = w;
    small.src_h = h;
    small.denom = coarsest_denom(w, h, req_w, req_h);
    // Only ever cheaper in pixels than the photo's own plan, which the memory accounting assumes.
    if (static_cast<std::size_t>(small.width()) * small.height() >
        static_cast<std::size_t>(plan.width()) * plan.height())
      continue;
    small.embedded = std::move(bytes);
    return small;
  }
  return plan;
}

// The rows of the planned image that image rows v_lo..v_hi (full-image pixels) sample, decoded;
// absent for anything the library cannot read or a photo that changed since its header was read.
std::optional<Texture> decode_planned(const PhotoView& v, const DecodePlan& plan, double v_lo,
                                      double v_hi) {
  Texture t;
  t.width = plan.width();
  t.height = plan.height();
  t.embedded = !plan.embedded.empty();
  // The rows bilinear sampling reaches, with one to spare either side.
  const double sv = static_cast<double>(t.height) / v.height;
  const int row_lo = std::clamp(static_cast<int>(std::floor(v_lo * sv - 0.5)) - 1, 0, t.height);
  const int row_hi = std::clamp(static_cast<int>(std::floor(v_hi * sv - 0.5)) + 3, 0, t.height);
  if (row_hi <= row_lo) return std::nullopt;
  t.row0 = row_lo;
  t.rows = row_hi - row_lo;
  t.rgb.resize(static_cast<std::size_t>(t.width) * t.rows * 3);
  JpegInput in;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (t.embedded) {
    in.data = reinterpret_cast<const unsigned char*>(plan.embedded.data());
    in.size = plan.embedded.size();
  } else {
    file.reset(open_read(v.path));
    if (!file) return std::nullopt;
    in.file = file.get();
  }
  if (!decode_rows(in, static_cast<unsigned>(plan.denom), t.rgb.data(), t.width, t.height, row_lo,
                   row_hi))
    return std::nullopt;
  return t;
}

// One job's share of the canvas: the pixels it takes part in with their colour and weight.
struct Contribution {
  bool used = false, embedded = false;
  std::size_t reserved = 0;        // bytes accounted for this job
  BigVector<std::uint32_t> pixel;  // canvas index
  BigVector<float> at;             // per pixel: u, v (full-image pixels), weight
  BigVector<std::uint32_t> rgb;    // per pixel: red | green << 8 | blue << 16
};

// Bytes a contribution holds per canvas pixel of its window.
constexpr std::size_t CONTRIBUTION_BYTES = 4 + 12 + 4;
// Bytes the canvas takes per pixel: best angle, blend limit, sums, the picture, its coverage and a
// band's counts while they are worked out.
constexpr std::size_t CANVAS_BYTES = 4 + 4 + 16 + 3 + 1 + 1;

// The projection of PhotoView::project for many pixels: the same arithmetic, leaving out early the
// points that are behind, out of reach or outside the image. Instead of the off-nadir angle it
// gives the square of its tangent (horizontal over vertical distance), which orders views the
// same way without an arccosine per pixel and keeps its precision near nadir.
struct Projector {
  double rt[9];  // rot transposed, row-major
  double ce, cn, dz, inv_dz2, reach2, fx, fy, cx, cy, w, h;
  explicit Projector(const PhotoView& v)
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
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) rt[r * 3 + c] = v.rot(c, r);
  }
  // Calls hit_at(c, u, v, tan2) for every column c in [c0, c1) of the canvas row at north whose
  // centre (east0 + c * step) the photo sees within its reach, with (u, v) the image point and
  // tan2 the squared tangent of the off-nadir angle. Along a row every quantity of the projection
  // is linear in c (the reach is a circle), so the columns the photo cannot see are cut away in
  // closed form and one division is left per pixel. A ground plane at or above the camera is never
  // in reach (reach2 is 0 there), so dz < 0 for every hit.
  // span_ok(ca, cb) may refuse the row's candidate columns [ca, cb] before they are projected.
  template <class F>
  void scan_row(double north, double east0, double step, int c0, int c1, F&& hit_at) const {
    scan_row(north, east0, step, c0, c1, hit_at, [](int, int) { return true; });
  }
  template <class F, class S>
  void scan_row(double north, double east0, double step, int c0, int c1, F&& hit_at,
                S&& span_ok) const {
    Span sp;
    if (!span(north, east0, step, c0, c1, sp) || !span_ok(sp.ca, sp.cb)) return;
    for (int c = sp.ca; c <= sp.cb; ++c) {
      const double de = sp.d0 + c * step;
      const double h2 = de * de + sp.dn * sp.dn;
      if (h2 > reach2) continue;
      const double z = sp.z0 + c * sp.zs;
      if (z <= 1e-6) continue;
      const double iz = 1.0 / z;
      const double uu = fx * (sp.x0 + c * sp.xs) * iz + cx;
      if (!(uu >= 0 && uu < w)) continue;
      const double vv = fy * (sp.y0 + c * sp.ys) * iz + cy;
      if (!(vv >= 0 && vv < h)) continue;
      hit_at(c, static_cast<float>(uu), static_cast<float>(vv), h2 * inv_dz2);
    }
  }

  // row[c] = min(row[c], tan2) over the same hits as scan_row, without branches, so that the
  // compiler can run several columns at once: the pass every photo makes over its whole window.
  void min_row(double north, double east0, double step, int c0, int c1, float* row) const {
    Span sp;
    if (!span(north, east0, step, c0, c1, sp)) return;
    const float none = std::numeric_limits<float>::infinity();
    for (int c = sp.ca; c <= sp.cb; ++c) {
      const double de = sp.d0 + c * step;
      const double h2 = de * de + sp.dn * sp.dn;
      const double z = sp.z0 + c * sp.zs;
      const double iz = 1.0 / z;
      const double uu = fx * (sp.x0 + c * sp.xs) * iz + cx;
      const double vv = fy * (sp.y0 + c * sp.ys) * iz + cy;
      const bool hit = (h2 <= reach2) & (z > 1e-6) & (uu >= 0) & (uu < w) & (vv >= 0) & (vv < h);
      const float t = hit ? static_cast<float>(h2 * inv_dz2) : none;
      row[c] = std::min(row[c], t);
    }
  }

 private:
  // A row's linear terms and the columns [ca, cb] that can be hits.
  struct Span {
    double dn, d0, z0, zs, x0, xs, y0, ys;
    int ca, cb;
  };
  bool span(double north, double east0, double step, int c0, int c1, Span& sp) const {
    if (dz >= 0 || c0 >= c1) return false;
    const double dn = north - cn, rest = reach2 - dn * dn;
    if (rest < 0) return false;
    const double d0 = east0 - ce;  // de = d0 + c step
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
    lo = std::max(lo, (-r - d0) / step);
    hi = std::min(hi, (r - d0) / step);
    keep(z0, zs);
    if (fx > 0 && fy > 0) {
      // With z > 0: 0 <= u < w and 0 <= v < h, multiplied out by z.
      keep(fx * x0 + cx * z0, fx * xs + cx * zs);
      keep(-(fx * x0 + (cx - w) * z0), -(fx * xs + (cx - w) * zs));
      keep(fy * y0 + cy * z0, fy * ys + cy * zs);
      keep(-(fy * y0 + (cy - h) * z0), -(fy * ys + (cy - h) * zs));
    }
    if (!(lo <= hi)) return false;
    // One column of margin on each side: the exact test per column decides.
    sp = {dn,
          d0,
          z0,
          zs,
          x0,
          xs,
          y0,
          ys,
          std::max(c0, static_cast<int>(std::floor(lo)) - 1),
          std::min(c1 - 1, static_cast<int>(std::ceil(hi)) + 1)};
    return sp.ca <= sp.cb;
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

std::optional<Mosaic> render_mosaic(const std::vector<PhotoView>& views, int max_dim,
                                    std::optional<int> workers, std::vector<std::string>* warnings,
                                    const PreviewProgress& progress, const RenderLimits& limits) {
  struct Placed {
    const PhotoView* view;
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
  const double span = std::max({x_max - x_min, y_max - y_min, 1.0});
  // No finer than half the ground size of the sharpest photo's pixel: a finer canvas shows
  // nothing more and only multiplies the work (small photos over a small area).
  double finest = std::numeric_limits<double>::infinity();
  for (const auto& p : placed) {
    const double f = std::max(p.view->fx, p.view->fy);
    if (f > 0 && p.view->agl() > 0) finest = std::min(finest, p.view->agl() / f);
  }
  m.m_px = span / max_dim;
  if (std::isfinite(finest)) m.m_px = std::max(m.m_px, 0.5 * finest);
  // The canvas takes at most a third of the memory, the photos in work the rest.
  const double canvas_cap = static_cast<double>(limits.memory_bytes) / 3 / CANVAS_BYTES;
  const double area = std::max(x_max - x_min, m.m_px) * std::max(y_max - y_min, m.m_px);
  if (area / (m.m_px * m.m_px) > canvas_cap) m.m_px = std::sqrt(area / canvas_cap) * 1.001;
  // The tolerance keeps rounding noise from adding an empty last row or column.
  m.columns = std::max(1, static_cast<int>(std::ceil((x_max - x_min) / m.m_px - 1e-9)));
  m.rows = std::max(1, static_cast<int>(std::ceil((y_max - y_min) / m.m_px - 1e-9)));
  m.columns = std::min(m.columns, max_dim);
  m.rows = std::min(m.rows, max_dim);
  m.x_min = x_min;
  m.y_max = y_max;
  const int cols = m.columns, rows = m.rows;
  const double mpx = m.m_px;
  const auto east_of = [&](int c) { return x_min + (c + 0.5) * mpx; };
  const auto north_of = [&](int r) { return y_max - (r + 0.5) * mpx; };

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
  const std::size_t canvas_bytes = npx * CANVAS_BYTES;
  std::size_t held = canvas_bytes;
  m.peak_bytes = held;

  // The seam band: views whose off-nadir angle exceeds the best one's by more than the cut take
  // no part in a pixel. Its width follows the canvas pixel at the typical height.
  std::vector<double> agls;
  for (std::size_t i = 0; i < placed.size(); ++i)
    if (windows[i]) agls.push_back(placed[i].view->agl());
  if (agls.empty()) return std::nullopt;
  std::sort(agls.begin(), agls.end());
  const std::size_t na = agls.size();
  const double agl_med = na % 2 ? agls[na / 2] : (agls[na / 2 - 1] + agls[na / 2]) / 2.0;
  const double tau = 2.5 * mpx / std::max(agl_med, 1.0);
  const double cut = 6.0 * tau;
  const SeamWeight seam(tau, cut);
  const double nviews = static_cast<double>(views.size());

  // best: the tangent of the smallest off-nadir angle at each pixel. last: the index of the
  // MAX_BLEND-th photo (in exposure order) within the seam band there, when that many are.
  std::vector<float> best(npx, std::numeric_limits<float>::infinity());
  std::vector<std::int32_t> last(npx, std::numeric_limits<std::int32_t>::max());
  // tan(angle - best) from the two tangents.
  const auto rel = [&best](double tan2, std::size_t k) {
    const double ta = std::sqrt(tan2), tb = best[k];
    return (ta - tb) / (1.0 + ta * tb);
  };

  // In bands of rows, so that no two tasks write the same pixel: the best angle from every photo,
  // then the photos that take part, in exposure order, until each pixel has MAX_BLEND. A row of a
  // photo whose pixels all have theirs already is passed over without projecting it.
  const int bands = std::min(rows, threads * 4);
  std::vector<std::vector<std::optional<Window>>> taking_in_band =
      core::parallel_map_index(pool, static_cast<std::size_t>(bands), [&](std::size_t b) {
        // Per photo: the smallest window around the pixels it takes in this band.
        std::vector<std::optional<Window>> takes(placed.size());
        const int ra = static_cast<int>(static_cast<long>(rows) * b / bands);
        const int rb = static_cast<int>(static_cast<long>(rows) * (b + 1) / bands);
        for (std::size_t i = 0; i < placed.size(); ++i) {
          if (!windows[i]) continue;
          const Window& w = *windows[i];
          const Projector proj(*placed[i].view);
          for (int r = std::max(ra, w.r0); r < std::min(rb, w.r1); ++r) {
            proj.min_row(north_of(r), east_of(0), mpx, w.c0, w.c1,
                         best.data() + static_cast<std::size_t>(r) * cols);
          }
        }
        for (int r = ra; r < rb; ++r) {
          float* row = best.data() + static_cast<std::size_t>(r) * cols;
          for (int c = 0; c < cols; ++c) row[c] = std::sqrt(row[c]);
        }
        std::vector<unsigned char> count(static_cast<std::size_t>(rb - ra) * cols, 0);
        for (std::size_t i = 0; i < placed.size(); ++i) {
          if (!windows[i]) continue;
          const Window& w = *windows[i];
          const Projector proj(*placed[i].view);
          for (int r = std::max(ra, w.r0); r < std::min(rb, w.r1); ++r) {
            unsigned char* n = count.data() + static_cast<std::size_t>(r - ra) * cols;
            const std::size_t base = static_cast<std::size_t>(r) * cols;
            proj.scan_row(
                north_of(r), east_of(0), mpx, w.c0, w.c1,
                [&](int c, float, float, double tan2) {
                  if (n[c] >= MAX_BLEND || !seam.within(rel(tan2, base + c))) return;
                  grow(takes[i], r, c);
                  if (++n[c] == MAX_BLEND) last[base + c] = static_cast<std::int32_t>(i);
                },
                [&](int ca, int cb) {
                  bool open = false;
                  for (int c = ca; c <= cb; ++c) open |= n[c] < MAX_BLEND;
                  return open;
                });
          }
        }
        return takes;
      });
  // Each photo's work is the window around what it takes; its footprint's window still sets the
  // resolution it is decoded at.
  std::vector<std::optional<Window>> taken(placed.size());
  std::vector<std::size_t> jobs;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    for (const auto& band : taking_in_band)
      if (band[i]) {
        grow(taken[i], band[i]->r0, band[i]->c0);
        grow(taken[i], band[i]->r1 - 1, band[i]->c1 - 1);
      }
    if (taken[i]) jobs.push_back(i);
  }
  if (jobs.empty()) return std::nullopt;

  // The resolution a photo's window on the canvas needs, and the memory its job takes at most:
  // its share of the window, the decoded pixels of its own plan (an embedded preview is only taken
  // when it has fewer) with the embedded bytes read, and the coefficients of a progressive JPEG,
  // which the library holds whole.
  const auto need = [&](std::size_t i) {
    const PhotoView& v = *placed[i].view;
    const Window& w = *windows[i];
    const int target = std::max(w.cols(), w.rows());
    const int req_w = std::min(v.width, target);
    const int req_h = std::min(
        v.height,
        std::max(1, static_cast<int>(static_cast<long long>(target) * v.height / v.width)));
    return std::pair{req_w, req_h};
  };
  const auto job_bytes = [&](std::size_t i) {
    const PhotoView& v = *placed[i].view;
    const auto [req_w, req_h] = need(i);
    const int denom = limits.reduced_decoding ? coarsest_denom(v.width, v.height, req_w, req_h) : 1;
    std::size_t bytes =
        static_cast<std::size_t>(taken[i]->cols()) * taken[i]->rows() * CONTRIBUTION_BYTES;
    bytes += static_cast<std::size_t>(TJSCALED(v.width, (tjscalingfactor{1, denom}))) *
             TJSCALED(v.height, (tjscalingfactor{1, denom})) * 3;
    std::uint64_t embedded = 0;
    for (const EmbeddedImage& e : v.embedded)
      if (e.length <= MAX_EMBEDDED_BYTES) embedded = std::max(embedded, e.length);
    if (limits.reduced_decoding) bytes += static_cast<std::size_t>(embedded);
    if (v.progressive) bytes += static_cast<std::size_t>(v.width) * v.height * 6;
    return bytes;
  };

  const auto render = [&](std::size_t i) {
    Contribution out;
    const PhotoView& v = *placed[i].view;
    const Window& w = *taken[i];
    const Projector proj(v);
    const float order_factor = static_cast<float>(1.0 + 0.0001 * v.order / nviews);
    const auto me = static_cast<std::int32_t>(i);
    const std::size_t window_px = static_cast<std::size_t>(w.cols()) * w.rows();
    out.pixel.reserve(window_px);
    out.at.reserve(window_px * 3);
    for (int r = w.r0; r < w.r1; ++r) {
      proj.scan_row(north_of(r), east_of(0), mpx, w.c0, w.c1,
                    [&](int c, float u, float vv, double tan2) {
                      const std::size_t k = static_cast<std::size_t>(r) * cols + c;
                      if (me > last[k]) return;
                      const double x = rel(tan2, k);
                      if (!seam.within(x)) return;
                      out.pixel.push_back(static_cast<std::uint32_t>(k));
                      out.at.insert(out.at.end(), {u, vv, seam(x) * order_factor});
                    });
    }
    if (out.pixel.empty()) return out;  // wins nothing: never decoded
    const auto [req_w, req_h] = need(i);
    const DecodePlan plan = plan_decode(v, req_w, req_h, !limits.reduced_decoding);
    float v_lo = out.at[1], v_hi = out.at[1];
    for (std::size_t k = 1; k < out.pixel.size(); ++k) {
      v_lo = std::min(v_lo, out.at[k * 3 + 1]);
      v_hi = std::max(v_hi, out.at[k * 3 + 1]);
    }
    const auto tex = decode_planned(v, plan, v_lo, v_hi);
    if (!tex) {
      out.pixel.clear();
      return out;
    }
    const float su = static_cast<float>(tex->width) / v.width;
    const float sv = static_cast<float>(tex->height) / v.height;
    const float xmax = std::max(tex->width - 1.001f, 0.0f);
    const float ylo = static_cast<float>(tex->row0);
    const float yhi = std::max(static_cast<float>(tex->row0 + tex->rows) - 1.001f, ylo);
    const int last_row = tex->rows - 1;
    out.rgb.resize(out.pixel.size());
    for (std::size_t k = 0; k < out.pixel.size(); ++k) {
      const float x = std::clamp(out.at[k * 3] * su - 0.5f, 0.0f, xmax);
      const float y = std::clamp(out.at[k * 3 + 1] * sv - 0.5f, ylo, yhi) - ylo;
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const int x1 = std::min(x0 + 1, tex->width - 1), y1 = std::min(y0 + 1, last_row);
      const float fx = x - x0, fy = y - y0;
      const unsigned char* p00 = &tex->rgb[(static_cast<std::size_t>(y0) * tex->width + x0) * 3];
      const unsigned char* p01 = &tex->rgb[(static_cast<std::size_t>(y0) * tex->width + x1) * 3];
      const unsigned char* p10 = &tex->rgb[(static_cast<std::size_t>(y1) * tex->width + x0) * 3];
      const unsigned char* p11 = &tex->rgb[(static_cast<std::size_t>(y1) * tex->width + x1) * 3];
      std::uint32_t packed = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const float top = p00[ch] + (p01[ch] - p00[ch]) * fx;
        const float bottom = p10[ch] + (p11[ch] - p10[ch]) * fx;
        const auto value = static_cast<std::uint32_t>(top + (bottom - top) * fy + 0.5f);
        packed |= std::min(value, 255u) << (8 * ch);
      }
      out.rgb[k] = packed;
    }
    out.used = true;
    out.embedded = tex->embedded;
    return out;
  };

  // Render pass: jobs started in order while the memory they may take fits beside the canvas and
  // the jobs in work; results added in job order by this thread.
  std::vector<float> sums(npx * 4, 0.0f);
  const std::size_t max_in_flight = static_cast<std::size_t>(threads) * 2;
  auto skip = std::make_shared<std::atomic<bool>>(false);
  std::deque<std::pair<std::future<Contribution>, std::size_t>> pending;
  std::size_t next = 0;
  const auto drain = [&] {
    skip->store(true);
    for (auto& [f, bytes] : pending) {
      core::wait_helping(pool, f);
      try {
        f.get();
      } catch (...) {
        // Already leaving with the first error.
      }
    }
    pending.clear();
  };
  const auto warn = [&](const std::string& text) {
    olog()->warn("{}", text);
    if (warnings) warnings->push_back(text);
  };
  try {
    for (std::size_t done = 0; done < jobs.size();) {
      while (next < jobs.size() && pending.size() < max_in_flight) {
        const std::size_t i = jobs[next];
        const std::size_t bytes = job_bytes(i);
        if (canvas_bytes + bytes > limits.memory_bytes) {
          // Cannot be done within the budget even alone.
          warn(fmt::format("{}: needs more memory than the orthomosaic preview may use; left out",
                           placed[i].view->path.filename().string()));
          ++next;
          ++done;
          if (progress && !progress(done, jobs.size())) throw Cancelled();
          continue;
        }
        if (held + bytes > limits.memory_bytes) break;  // waits for the jobs ahead
        held += bytes;
        m.peak_bytes = std::max(m.peak_bytes, held);
        pending.emplace_back(
            pool.submit([&render, i, skip] { return skip->load() ? Contribution{} : render(i); }),
            bytes);
        ++next;
      }
      if (pending.empty()) continue;
      core::wait_helping(pool, pending.front().first);
      Contribution c = pending.front().first.get();
      held -= pending.front().second;
      pending.pop_front();
      if (c.used) {
        ++m.used;
        if (c.embedded) ++m.from_embedded;
        for (std::size_t k = 0; k < c.pixel.size(); ++k) {
          float* dst = sums.data() + static_cast<std::size_t>(c.pixel[k]) * 4;
          const float wt = c.at[k * 3 + 2];
          for (int ch = 0; ch < 3; ++ch)
            dst[ch] += static_cast<float>((c.rgb[k] >> (8 * ch)) & 0xFF) * wt;
          dst[3] += wt;
        }
      }
      ++done;
      if (progress && !progress(done, jobs.size())) throw Cancelled();
    }
  } catch (...) {
    drain();
    throw;
  }
  if (m.used == 0) return std::nullopt;

  m.rgb.resize(npx * 3);
  m.covered.assign(npx, false);
  for (std::size_t k = 0; k < npx; ++k) {
    const float wsum = sums[k * 4 + 3];
    if (wsum > 1e-6f) {
      m.covered[k] = true;
      for (int ch = 0; ch < 3; ++ch)
        m.rgb[k * 3 + ch] =
            static_cast<unsigned char>(std::clamp(sums[k * 4 + ch] / wsum + 0.5f, 0.0f, 255.0f));
    } else {
      for (int ch = 0; ch < 3; ++ch) m.rgb[k * 3 + ch] = kBg[ch];
    }
  }
  return m;
}

std::optional<fs::path> build_ortho_preview(const std::vector<PreviewFlight>& flights,
                                            const fs::path& out_path, int max_dim,
                                            std::optional<int> workers, int quality,
                                            std::vector<std::string>* warnings,
                                            const PreviewProgress& progress,
                                            const RenderLimits& limits) {
  const auto views = collect_views(flights, workers, warnings, progress);
  const auto mosaic = render_mosaic(views, max_dim, workers, warnings, progress, limits);
  if (!mosaic) return std::nullopt;
  std::string bytes;
  {
    tjhandle tj = tjInitCompress();
    if (!tj) throw Error("JPEG encoder not available for the orthomosaic preview");
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, mosaic->rgb.data(), mosaic->columns, 0, mosaic->rows, TJPF_RGB,
                               &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
    if (rc == 0) bytes.assign(reinterpret_cast<const char*>(buf), size);
    const std::string why = rc == 0 ? "" : tjGetErrorStr2(tj);
    tjFree(buf);
    tjDestroy(tj);
    if (rc != 0) throw Error("orthomosaic preview not encoded: " + why);
  }
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
  core::write_file_atomic(out_path, bytes);
  olog()->info("ortho preview: {}x{}, {}/{} photos, {:.2f} m/px -> {}", mosaic->columns,
               mosaic->rows, mosaic->used, views.size(), mosaic->m_px,
               out_path.filename().string());
  return out_path;
}

}  // namespace corvane::report
