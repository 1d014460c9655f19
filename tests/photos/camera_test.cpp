/*
 * Checks how focal length and sensor size are worked out from a photo's tags, and how they turn
 * into ground circles beneath camera events. Tag structs built in memory exercise the sources of
 * the sensor size one by one; a JPEG written to a temporary directory then takes the route through
 * the file reader. The last test feeds a fixed camera and a few event heights to the circle
 * builder. Each test builds its own input, so they can run in any order.
 */
#include "photos/camera.h"

#include <gtest/gtest.h>

#include "photo_fixtures.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;

using OptD = std::optional<double>;
CameraTags tags(int w, int h, std::string make, std::string model, OptD focal, OptD f35 = {},
                OptD xres = {}, OptD yres = {}, std::optional<int> unit = {}) {
  CameraTags t;
  t.width = w;
  t.height = h;
  t.make = std::move(make);
  t.model = std::move(model);
  t.focal = focal;
  t.focal35 = f35;
  t.fp_xres = xres;
  t.fp_yres = yres;
  t.fp_unit = unit;
  return t;
}

TEST(Camera, ResolutionChain) {
  struct Case {
    const char* name;
    CameraTags tags;
    std::optional<CameraParams> want;
  };
  // Padding around the make must not defeat the table lookup. Focal plane sizes are pixels over
  // pixels per unit: 8000 / 1000 per cm is 8 cm, so 80 mm, and 8000 / 2000 per inch is 4 inches,
  // so 101.6 mm. With just a 35 mm equivalent the width is 36 * 8.8 / 24 = 13.2 mm, and the height
  // keeps the image's aspect ratio.
  const Case cases[] = {
      {"L3 table", tags(4000, 3000, " DJI ", "L3", 14.45), CameraParams{14.45, 17.3, 10.85}},
      {"focal plane per cm", tags(8000, 6000, "x", "y", 20.0, std::nullopt, 1000.0, 1000.0, 3),
       CameraParams{20.0, 80.0, 60.0}},
      {"focal plane per inch", tags(8000, 6000, "x", "y", 20.0, std::nullopt, 2000.0, 2000.0, 2),
       CameraParams{20.0, 101.6, 76.2}},
      {"focal plane default inch", tags(8000, 6000, "x", "y", 20.0, std::nullopt, 2000.0, 2000.0),
       CameraParams{20.0, 101.6, 76.2}},
      {"35 mm equivalent", tags(5472, 3648, "x", "y", 8.8, 24.0), CameraParams{8.8, 13.2, 8.8}},
      {"nothing to go on", tags(5472, 3648, "x", "y", 8.8), std::nullopt},
      {"zero counts as absent", tags(5472, 3648, "x", "y", 8.8, 0.0), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = _resolve_from_tags(c.tags);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // An expected empty result has already been confirmed, and dereferencing it below would be
    // undefined.
    if (!got) continue;
    EXPECT_NEAR(got->focal_mm, c.want->focal_mm, 1e-9) << c.name;
    EXPECT_NEAR(got->sensor_w_mm, c.want->sensor_w_mm, 1e-9) << c.name;
    EXPECT_NEAR(got->sensor_h_mm, c.want->sensor_h_mm, 1e-9) << c.name;
  }
  // Each angle is 2 * atan(side / (2 * focal)). The footprint factor is half the sensor diagonal
  // over the focal length: 20.421 / 2 / 14.45 = 0.7066.
  const CameraParams l3{14.45, 17.3, 10.85};
  EXPECT_NEAR(l3.hfov_deg(), 61.81, 0.005);
  EXPECT_NEAR(l3.vfov_deg(), 41.16, 0.005);
  EXPECT_NEAR(l3.footprint_factor(), 0.70660, 5e-6);
}

TEST(Camera, ReadsTagsFromAPhoto) {
  test::TempDir dir;
  test::ExifSpec s;
  s.make = "Acme";
  s.model = "M1";
  s.focal_length = "88/10";
  s.focal_35 = "24";
  test::write_file(dir / "p.jpg", test::assemble(test::make_jpeg(548, 365),
                                                 {test::exif_app1(test::make_exif_tiff(s))}));
  const auto p = resolve_camera_params(dir / "p.jpg");
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->sensor_w_mm, 13.2, 1e-9);
  // 548 by 365 is not exactly 3:2, so this tells a height scaled from the 36 mm frame width apart
  // from one scaled by the frame diagonal.
  EXPECT_NEAR(p->sensor_h_mm, 13.2 * 365 / 548, 1e-9);
  // Unreadable content and an absent file both give an empty result, not an exception.
  test::write_file(dir / "bad.jpg", "nope");
  EXPECT_FALSE(resolve_camera_params(dir / "bad.jpg"));
  EXPECT_FALSE(resolve_camera_params(dir / "missing.jpg"));
}

TEST(Camera, FootprintCircles) {
  const CameraParams l3{14.45, 17.3, 10.85};
  auto ev = [](double h) {
    ppk::EventSolution e;
    e.lat = 39.0;
    e.lon = 32.0;
    e.height_ell = h;
    return e;
  };
  // Over ground at 1000 m the heights are 100, 2 and 3000 m. The second is raised to 5 m and the
  // third cut to 2000 m before scaling, while the NaN height yields no circle, hence three
  // results.
  const auto c =
      footprint_circles({ev(1100.0), ev(1002.0), ev(4000.0), ev(std::nan(""))}, 1000.0, l3);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NEAR(c[0].radius_m, 70.660, 5e-4);
  EXPECT_NEAR(c[1].radius_m, 5 * l3.footprint_factor(), 1e-9);
  EXPECT_NEAR(c[2].radius_m, 2000 * l3.footprint_factor(), 1e-9);
  EXPECT_EQ(c[0].lat, 39.0);
}

}  // namespace
}  // namespace corvane::photos
