// A flat test ground of coloured 20 m tiles photographed straight down: RGB JPEGs written by
// libjpeg-turbo with a DJI-style XMP packet, and the positioned triggers that go with them, all in
// a local east/north frame around one origin.
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "core/frames.h"
#include "ppk/events_types.h"
#include "support/test_support.h"

namespace corvane::test {

inline constexpr double SCENE_LAT = 39.9 * core::DEG2RAD, SCENE_LON = 32.8 * core::DEG2RAD;

using Rgb = std::array<int, 3>;

// Colour of the test ground at (east, north): 20 m tiles from a palette of clearly distinct
// colours.
inline Rgb tile_colour(double east, double north) {
  static const Rgb palette[] = {{230, 40, 40},  {40, 200, 60},  {40, 70, 230},
                                {240, 220, 40}, {200, 60, 210}, {40, 210, 220}};
  const long i = static_cast<long>(std::floor(east / 20.0));
  const long j = static_cast<long>(std::floor(north / 20.0));
  return palette[((i * 5 + j * 2) % 6 + 6) % 6];
}

// A 4:4:4 RGB JPEG whose pixel (x, y) is colour(x, y).
inline std::string rgb_jpeg(int w, int h, const std::function<Rgb(int, int)>& colour,
                            int quality = 95) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = colour(x, y);
      for (int k = 0; k < 3; ++k)
        px[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<unsigned char>(c[k]);
    }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The JPEG with an XMP APP1 segment of `drone-dji:` attributes right after its SOI.
inline std::string with_dji_xmp(const std::string& jpeg,
                                const std::map<std::string, std::string>& fields) {
  std::string attrs;
  for (const auto& [k, v] : fields) attrs += "\n   drone-dji:" + k + "=\"" + v + "\"";
  const std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"" +
      attrs + "/></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
  const std::string payload = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(((payload.size() + 2) >> 8) & 0xFF);
  seg += static_cast<char>((payload.size() + 2) & 0xFF);
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

// A solved trigger at (east, north) of the scene origin, `height` m above the ellipsoid.
inline ppk::EventSolution scene_event(double east, double north, double height, int seq,
                                      double time_tow, int week = 2300) {
  const core::Vec3 p = core::geodetic_to_ecef(SCENE_LAT, SCENE_LON, 0.0) +
                       core::enu_to_ecef(core::Vec3(east, north, 0.0), SCENE_LAT, SCENE_LON);
  const core::Geodetic g = core::ecef_to_geodetic(p);
  ppk::EventSolution e;
  e.seq = seq;
  e.week = week;
  e.time_tow = time_tow;
  e.lat = g.lat_deg();
  e.lon = g.lon_deg();
  e.height_ell = height;
  e.status = ppk::FIXED;
  return e;
}

// The scene's base at height 0 (so that a trigger's height is its height above the ground).
inline core::Vec3 scene_base() {
  return core::geodetic_to_ecef(SCENE_LAT, SCENE_LON, 0.0);
}

// A nadir photo (image top to the north) of the tile ground from (east, north) at `agl` m, with
// focal length `f` pixels given as the calibrated focal length.
inline std::string nadir_photo(double east, double north, double agl, int w, int h, double f) {
  const auto colour = [&](int x, int y) {
    const double e = east + (x + 0.5 - w / 2.0) / f * agl;
    const double n = north - (y + 0.5 - h / 2.0) / f * agl;
    return tile_colour(e, n);
  };
  return with_dji_xmp(rgb_jpeg(w, h, colour), {{"GimbalYawDegree", "+0.00"},
                                               {"GimbalPitchDegree", "-90.00"},
                                               {"GimbalRollDegree", "+0.00"},
                                               {"CalibratedFocalLength", std::to_string(f)}});
}

}  // namespace corvane::test
