// The preview of two real thermal photos (Zenmuse H20T, 640 x 512, gimbal straight down with a
// yaw of 6 degrees, laser range finder on), positioned where their own EXIF GPS blocks put them.
// With CORVANE_TEST_ARTIFACTS set, the render is copied there for a look.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/frames.h"
#include "report/ortho_preview.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;

TEST(OrthoRealPhotos, TwoThermalPhotosMakeOnePreview) {
  CORVANE_REQUIRE_REALDATA(data);
  PreviewFlight f;
  // EXIF GPS of each photo (degrees, metres) and their two seconds apart.
  const struct {
    const char* name;
    double lat, lon, alt;
  } shots[] = {{"DJI_20220602143532_0191_T.JPG", 51.3661299166667, 12.3089511111111, 252.475},
               {"DJI_20220602143534_0192_T.JPG", 51.3661849166667, 12.3089559722222, 252.473}};
  int k = 0;
  for (const auto& s : shots) {
    f.photos.push_back(data / "photos" / s.name);
    ppk::EventSolution e;
    e.seq = k;
    e.week = 2212;
    e.time_tow = 387350.0 + 2 * k++;
    e.lat = s.lat;
    e.lon = s.lon;
    e.height_ell = s.alt;
    e.status = ppk::FIXED;
    f.events.push_back(e);
  }
  f.base_ecef = core::geodetic_to_ecef(51.3661 * core::DEG2RAD, 12.3089 * core::DEG2RAD, 180.0);

  const auto views = collect_views({f}, 2);
  ASSERT_EQ(views.size(), 2u);
  for (const auto& v : views) {
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 512);
    // The range finder's target: 252.475 - 181.400 and 252.473 - 177.100 m below the camera.
    EXPECT_GT(v.agl(), 70.0);
    EXPECT_LT(v.agl(), 76.0);
    // Gimbal yaw +6: the image top points 6 degrees east of north.
    const core::Vec3 up_in_image = -v.rot.col(1);
    EXPECT_NEAR(std::atan2(up_in_image.x(), up_in_image.y()) * core::RAD2DEG, 6.0, 1e-3);
  }
  EXPECT_NEAR(views[1].centre.y() - views[0].centre.y(), 6.1, 0.1);  // 6 m apart, northwards

  test::TempDir dir;
  std::vector<std::string> warnings;
  const auto out =
      build_ortho_preview({f}, dir / std::string(ORTHO_PREVIEW_FILENAME), 1800, 2, 85, &warnings);
  ASSERT_TRUE(out);
  EXPECT_TRUE(warnings.empty());
  const auto m = render_mosaic(views, 1800, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->used, 2);
  // About 44 x 36 m per photo at 71 m: the canvas spans some 50 m at under 3 cm a pixel.
  EXPECT_GT(m->m_px * std::max(m->columns, m->rows), 40.0);
  EXPECT_LT(m->m_px * std::max(m->columns, m->rows), 60.0);
  // The thermal scene shows through: covered pixels are not one flat colour.
  double sum = 0, sum_sq = 0, n = 0;
  for (std::size_t i = 0; i < m->covered.size(); ++i)
    if (m->covered[i]) {
      const double g = m->rgb[i * 3 + 1];
      sum += g;
      sum_sq += g * g;
      ++n;
    }
  ASSERT_GT(n, 0.5 * m->covered.size());
  EXPECT_GT(std::sqrt(sum_sq / n - (sum / n) * (sum / n)), 5.0);

  if (const char* keep = std::getenv("CORVANE_TEST_ARTIFACTS")) {
    fs::create_directories(keep);
    fs::copy_file(*out, fs::path(keep) / out->filename(), fs::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace corvane::report
