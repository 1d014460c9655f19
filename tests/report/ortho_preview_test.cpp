// The orthomosaic preview: camera geometry, header fields, track headings, and mosaics of a tile
// ground photographed from known positions, read back pixel by pixel.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include "core/error.h"
#include "report/ortho_preview.h"
#include "report/ortho_test_scene.h"
#include "support/jpeg_mpf.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;

TEST(OrthoGeometry, CameraAxesForTypicalAttitudes) {
  struct Case {
    double yaw, pitch, roll;
    core::Vec3 right, down, view;
  };
  const Case cases[] = {
      {0, 0, 0, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},       // horizontal, looking north
      {0, -90, 0, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},    // nadir, image top north
      {90, -90, 0, {0, -1, 0}, {-1, 0, 0}, {0, 0, -1}},  // nadir, image top east
      {90, 0, 0, {0, -1, 0}, {0, 0, -1}, {1, 0, 0}},     // horizontal, looking east
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
    const core::Mat3 r = cam_to_enu(c.yaw, c.pitch, c.roll);
    EXPECT_LT((r.col(0) - c.right).norm(), 1e-12);
    EXPECT_LT((r.col(1) - c.down).norm(), 1e-12);
    EXPECT_LT((r.col(2) - c.view).norm(), 1e-12);
  }
}

PhotoView test_view(double pitch, double agl, double fy = 1000) {
  PhotoView v;
  v.width = 1600;
  v.height = 1000;
  v.fx = 1000;
  v.fy = fy;
  v.cx = 800;
  v.cy = 500;
  v.centre = core::Vec3(100, 200, agl + 50);
  v.ground = 50;
  v.rot = cam_to_enu(0, pitch, 0);
  return v;
}

TEST(OrthoGeometry, FootprintsOfNadirObliqueAndHorizontalViews) {
  // Nadir: the exact rectangle, 80 m either side east, 50 m north and south.
  const auto nadir = test_view(-90, 100).footprint();
  ASSERT_TRUE(nadir);
  ASSERT_EQ(nadir->size(), 16u);
  EXPECT_NEAR((*nadir)[0][0], 20, 1e-9);   // top-left corner: west...
  EXPECT_NEAR((*nadir)[0][1], 250, 1e-9);  // ...and north
  EXPECT_NEAR((*nadir)[8][0], 180, 1e-9);  // bottom-right corner
  EXPECT_NEAR((*nadir)[8][1], 150, 1e-9);
  // Gimbal at -25 degrees from 100 m with a 41 degree vertical field of view: the top edge would
  // land 1.3 km out; it stops at 500 m.
  const auto oblique = test_view(-25, 100, 1332).footprint();
  ASSERT_TRUE(oblique);
  double far = 0;
  for (const auto& [e, n] : *oblique) far = std::max(far, std::hypot(e - 100, n - 200));
  EXPECT_NEAR(far, 500, 1e-6);
  // A view above the horizon has no footprint.
  EXPECT_FALSE(test_view(0, 100).footprint());
  // Projection agrees with the footprint: the image centre is the nadir point.
  const auto hit = test_view(-90, 100).project(100, 200);
  EXPECT_TRUE(hit.valid);
  EXPECT_NEAR(hit.u, 800, 1e-9);
  EXPECT_NEAR(hit.v, 500, 1e-9);
  EXPECT_NEAR(hit.angle, 0, 1e-9);
}

TEST(OrthoHeader, DjiFieldsFromElementsAndAttributes) {
  const auto f = _parse_dji_fields(
      "<rdf:Description xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\" "
      "drone-dji:GimbalYawDegree=\"+12.50\" drone-dji:LRFStatus = 'Normal'>"
      "<drone-dji:GimbalYawDegree>99</drone-dji:GimbalYawDegree>"
      "<drone-dji:DewarpData>2022-06-08;3678.87,3671.84,-11.41,15.22</drone-dji:DewarpData>"
      "</rdf:Description>");
  EXPECT_EQ(f.at("GimbalYawDegree"), "+12.50");  // the attribute wins
  EXPECT_EQ(f.at("LRFStatus"), "Normal");
  EXPECT_EQ(f.at("DewarpData"), "2022-06-08;3678.87,3671.84,-11.41,15.22");
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(_num(f, "GimbalYawDegree"), 12.5);
  EXPECT_FALSE(_num(f, "LRFStatus"));

  test::TempDir dir;
  test::write_file(dir / "p.jpg", test::nadir_photo(0, 0, 100, 64, 48, 50));
  const auto head = _read_head(dir / "p.jpg");
  EXPECT_EQ(head.width, 64);
  EXPECT_EQ(head.height, 48);
  EXPECT_EQ(head.xmp.at("GimbalPitchDegree"), "-90.00");
  test::write_file(dir / "not.jpg", "II*\0 a TIFF, not a JPEG");
  EXPECT_TRUE(read_head_xmp(dir / "not.jpg").empty());
  EXPECT_EQ(_read_head(dir / "not.jpg").width, 0);
}

TEST(OrthoCamera, IntrinsicsAndAttitudeSources) {
  using Fields = std::map<std::string, std::string>;
  const photos::CameraParams cam{10, 20, 10};
  struct Case {
    Fields xmp;
    std::array<double, 4> want;
  };
  const Case cases[] = {
      {{{"DewarpData", "d;3000,3010,-11,15,0.1"}, {"CalibratedFocalLength", "2800"}},
       {3000, 3010, 989, 515}},
      {{{"DewarpData", "d;3000,3010,-11,15"},
        {"DewarpFlag", " 1 "},
        {"CalibratedFocalLength", "2800"},
        {"CalibratedOpticalCenterX", "1001"}},
       {2800, 2800, 1001, 500}},
      {{{"DewarpData", "d;3000,x,-11,15"}, {"CalibratedFocalLength", "2800"}},
       {2800, 2800, 1000, 500}},
      {{}, {1000, 1000, 1000, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(_intrinsics(c.xmp, 2000, 1000, cam), c.want);

  EXPECT_EQ(_attitude({}, 123.0), (std::array<double, 3>{123, -90, 0}));
  EXPECT_EQ(_attitude({}, std::nullopt), (std::array<double, 3>{0, -90, 0}));
  const Fields both = {{"CameraYawDegree", "10"},    {"CameraPitchDegree", "-80"},
                       {"CameraRollDegree", "1"},    {"GimbalYawDegree", "20"},
                       {"GimbalPitchDegree", "-70"}, {"GimbalRollDegree", "2"}};
  EXPECT_EQ(_attitude(both, 5.0), (std::array<double, 3>{10, -80, 1}));
  Fields gimbal = both;
  gimbal.erase("CameraRollDegree");
  EXPECT_EQ(_attitude(gimbal, 5.0), (std::array<double, 3>{20, -70, 2}));
}

TEST(OrthoTrack, StripEndsTakeTheirStripsHeadingNotTheTurns) {
  // Lawn-mower: north along x = 0, then south along x = 60.
  const std::vector<std::array<double, 2>> p = {{0, 0},    {0, 50},   {0, 100}, {0, 150},
                                                {60, 150}, {60, 100}, {60, 50}, {60, 0}};
  const auto h = _headings(p);
  ASSERT_EQ(h.size(), p.size());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(h[i].value(), 0, 1e-9) << i;
  for (int i = 4; i < 8; ++i) EXPECT_NEAR(std::abs(h[i].value()), 180, 1e-9) << i;
  EXPECT_FALSE(_headings({{1, 1}})[0]);
}

// Decoded RGB pixels of a JPEG file.
struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  test::Rgb at(int c, int r) const {
    const auto* p = &px[(static_cast<std::size_t>(r) * w + c) * 3];
    return {p[0], p[1], p[2]};
  }
};
Decoded decode(const fs::path& p) {
  const std::string data = test::read_file(p);
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int ss = 0, cs = 0;
  const auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  tjDecompressHeader3(tj, buf, data.size(), &d.w, &d.h, &ss, &cs);
  d.px.resize(static_cast<std::size_t>(d.w) * d.h * 3);
  tjDecompress2(tj, buf, data.size(), d.px.data(), d.w, 0, d.h, TJPF_RGB, 0);
  tjDestroy(tj);
  return d;
}

void expect_colour(const test::Rgb& got, const test::Rgb& want, int tol, const std::string& what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " channel " << k;
}

// Four nadir photos from 100 m (footprints 120 x 80 m) over the tile ground, 60 m and 40 m apart.
class TileSurvey : public ::testing::Test {
 protected:
  void SetUp() override {
    int k = 0;
    for (double n : {-20.0, 20.0})
      for (double e : {-30.0, 30.0}) {
        const fs::path p = dir_ / ("DJI_000" + std::to_string(k) + ".JPG");
        test::write_file(p, test::nadir_photo(e, n, 100, 240, 160, 200));
        flight_.photos.push_back(p);
        flight_.events.push_back(test::scene_event(e, n, 100, k, 1000.0 + k));
        ++k;
      }
    flight_.base_ecef = test::scene_base();
  }
  test::TempDir dir_;
  PreviewFlight flight_;
};

TEST_F(TileSurvey, TilesLandWhereTheyLieOnTheGround) {
  const auto views = collect_views({flight_}, 2);
  ASSERT_EQ(views.size(), 4u);
  const auto m = render_mosaic(views, 360, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->used, 4);
  EXPECT_NEAR(m->m_px, 0.5, 1e-6);  // 180 m across on 360 pixels
  EXPECT_EQ(m->columns, 360);
  EXPECT_EQ(m->rows, 240);
  EXPECT_TRUE(std::all_of(m->covered.begin(), m->covered.end(), [](bool b) { return b; }));
  // Every tile centre of the survey, found through the canvas's own geo-reference.
  for (double e = -70; e <= 70; e += 20)
    for (double n = -50; n <= 50; n += 20) {
      const int c = static_cast<int>((e - m->x_min) / m->m_px);
      const int r = static_cast<int>((m->y_max - n) / m->m_px);
      const auto* p = &m->rgb[(static_cast<std::size_t>(r) * m->columns + c) * 3];
      expect_colour({p[0], p[1], p[2]}, test::tile_colour(e, n), 8,
                    "tile at " + std::to_string(e) + "," + std::to_string(n));
    }

  // The same survey written as the preview JPEG.
  const fs::path out = dir_ / "out" / std::string(ORTHO_PREVIEW_FILENAME);
  ASSERT_EQ(build_ortho_preview({flight_}, out, 360, 2), out);
  const Decoded d = decode(out);
  ASSERT_EQ(d.w, 360);
  ASSERT_EQ(d.h, 240);
  expect_colour(d.at(180 + 20, 120 - 20), test::tile_colour(10, 10), 16, "written tile");
}

// Photos of 0.5 m ground pixels show nothing more on a canvas finer than 0.25 m: asked for 1800
// pixels over 180 m, the canvas stops at 720 and the tiles still land where they lie.
TEST_F(TileSurvey, CanvasIsNoFinerThanHalfThePhotosGroundPixel) {
  const auto m = render_mosaic(collect_views({flight_}, 2), 1800, 2);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->m_px, 0.25, 1e-9);
  EXPECT_NEAR(m->columns, 720, 1);  // the footprints' extent is 180 m within rounding
  EXPECT_NEAR(m->rows, 480, 1);
  EXPECT_EQ(m->used, 4);
  for (double e = -70; e <= 70; e += 20)
    for (double n = -50; n <= 50; n += 20) {
      const int c = static_cast<int>((e - m->x_min) / m->m_px);
      const int r = static_cast<int>((m->y_max - n) / m->m_px);
      const auto* p = &m->rgb[(static_cast<std::size_t>(r) * m->columns + c) * 3];
      expect_colour({p[0], p[1], p[2]}, test::tile_colour(e, n), 8,
                    "tile at " + std::to_string(e) + "," + std::to_string(n));
    }
}

TEST_F(TileSurvey, OversizedPhotoIsLeftOutWithAWarning) {
  // A header claiming 20000 x 20000 pixels (400 megapixels).
  std::string big = test::nadir_photo(0, 0, 100, 64, 48, 50);
  const auto sof = big.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  big[sof + 5] = big[sof + 7] = static_cast<char>(0x4E);
  big[sof + 6] = big[sof + 8] = static_cast<char>(0x20);
  const fs::path p = dir_ / "DJI_0009.JPG";
  test::write_file(p, big);
  flight_.photos.push_back(p);
  flight_.events.push_back(test::scene_event(0, 0, 100, 9, 1009.0));
  std::vector<std::string> warnings;
  const auto views = collect_views({flight_}, 2, &warnings);
  EXPECT_EQ(views.size(), 4u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("DJI_0009.JPG"), std::string::npos);
  EXPECT_NE(warnings[0].find("20000 x 20000"), std::string::npos);
}

TEST_F(TileSurvey, ATruncatedPhotoAddsNothing) {
  // The south-west photo loses the last 40 % of its data, which holds the rows it wins.
  const std::string whole = test::read_file(flight_.photos[0]);
  test::write_file(flight_.photos[0], whole.substr(0, whole.size() * 6 / 10));
  const auto m = render_mosaic(collect_views({flight_}, 2), 360, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->used, 3);
  // Its corner is left bare rather than painted grey.
  EXPECT_FALSE(m->covered[static_cast<std::size_t>(m->rows - 2) * m->columns + 1]);
  EXPECT_TRUE(m->covered[static_cast<std::size_t>(1) * m->columns + 1]);
}

TEST_F(TileSurvey, AStopEndsTheRenderAsCancelled) {
  const auto views = collect_views({flight_}, 2);
  EXPECT_THROW(
      render_mosaic(views, 360, 2, nullptr, [](std::size_t, std::size_t) { return false; }),
      Cancelled);
}

TEST(OrthoMosaic, EquallyVerticalPhotosBlendEvenly) {
  test::TempDir dir;
  PreviewFlight f;
  f.base_ecef = test::scene_base();
  const test::Rgb red{220, 30, 30}, blue{30, 30, 220};
  int k = 0;
  for (const auto& [e, colour] : {std::pair{-10.0, red}, std::pair{10.0, blue}}) {
    const fs::path p = dir / ("DJI_000" + std::to_string(k) + ".JPG");
    test::write_file(p,
                     test::with_dji_xmp(test::rgb_jpeg(200, 200, [&](int, int) { return colour; }),
                                        {{"GimbalYawDegree", "0"},
                                         {"GimbalPitchDegree", "-90"},
                                         {"GimbalRollDegree", "0"},
                                         {"CalibratedFocalLength", "200"}}));
    f.photos.push_back(p);
    f.events.push_back(test::scene_event(e, 0, 100, k, 500.0 + k));
    ++k;
  }
  // 120 m across on 241 pixels: column 120 is centred on east 0, equally far from both.
  const auto m = render_mosaic(collect_views({f}, 2), 241, 2);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->columns, 241);
  const auto px = [&](int c) {
    const int r = m->rows / 2;
    const auto* p = &m->rgb[(static_cast<std::size_t>(r) * m->columns + c) * 3];
    return test::Rgb{p[0], p[1], p[2]};
  };
  const auto mid = px(120);
  EXPECT_NEAR(mid[0], 125, 3);
  EXPECT_NEAR(mid[2], 125, 3);
  expect_colour(px(60), red, 3, "west");
  expect_colour(px(180), blue, 3, "east");
}

TEST(OrthoViews, OrderHeadingGroundAndCameraFromWhatThePhotoCarries) {
  test::TempDir dir;
  const auto plain = test::rgb_jpeg(400, 300, [](int, int) { return test::Rgb{90, 90, 90}; });
  // Two photos either side of a GPS week boundary, flown east, the first without any XMP.
  PreviewFlight f;
  f.base_ecef = test::scene_base();
  test::write_file(dir / "DJI_0001.jpg", plain);
  test::write_file(dir / "DJI_0002.jpg", test::with_dji_xmp(plain, {{"AbsoluteAltitude", "300"},
                                                                    {"LRFTargetAbsAlt", "210"},
                                                                    {"LRFStatus", "Normal"}}));
  f.photos = {dir / "DJI_0002.jpg", dir / "DJI_0001.jpg"};
  f.events = {test::scene_event(50, 0, 120, 2, 1.0, 2301),
              test::scene_event(0, 0, 1, 1, 604799.0, 2300)};
  const auto views = collect_views({f}, 2);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].path.filename(), "DJI_0001.jpg");
  EXPECT_EQ(views[0].order, 0);
  EXPECT_EQ(views[1].path.filename(), "DJI_0002.jpg");
  // No XMP: nadir, image top towards the track (east), the default camera.
  EXPECT_LT((views[0].rot - cam_to_enu(90, -90, 0)).norm(), 1e-4);
  EXPECT_NEAR(views[0].fx, 14.45 / 17.3 * 400, 1e-9);
  EXPECT_NEAR(views[0].fy, 14.45 / 10.85 * 300, 1e-9);
  EXPECT_NEAR(views[0].ground, 1 - 5, 1e-6);  // 1 m above the base counts as 5 m
  // The laser range finder sets the second photo's ground: 90 m below the camera.
  EXPECT_NEAR(views[1].ground, 120 - 90, 1e-6);

  // A range finder that is not "Normal" leaves the base height in charge.
  test::write_file(dir / "DJI_0002.jpg", test::with_dji_xmp(plain, {{"AbsoluteAltitude", "300"},
                                                                    {"LRFTargetAbsAlt", "210"},
                                                                    {"LRFStatus", "TooFar"}}));
  EXPECT_NEAR(collect_views({f}, 2)[1].ground, 0, 1e-6);
}

TEST(OrthoViews, NothingSolvedGivesNoPreview) {
  test::TempDir dir;
  PreviewFlight f;
  f.base_ecef = test::scene_base();
  test::write_file(dir / "a.jpg", test::nadir_photo(0, 0, 100, 64, 48, 50));
  f.photos = {dir / "a.jpg"};
  f.events = {test::scene_event(0, 0, 100, 1, 10.0)};
  f.events[0].status = ppk::NONE;
  EXPECT_TRUE(collect_views({f}).empty());
  EXPECT_FALSE(build_ortho_preview({f}, dir / "o.jpg"));
  EXPECT_FALSE(fs::exists(dir / "o.jpg"));
}

// Tile colour at the canvas pixel over (east, north).
test::Rgb canvas_at(const Mosaic& m, double e, double n) {
  const int c = static_cast<int>((e - m.x_min) / m.m_px);
  const int r = static_cast<int>((m.y_max - n) / m.m_px);
  const auto* p = &m.rgb[(static_cast<std::size_t>(r) * m.columns + c) * 3];
  return {p[0], p[1], p[2]};
}

// Forty photos of the same ground from a hover drifting within 1.5 m: every pixel could blend all
// of them. Whatever the budget, the accounted memory stays within it (a small one makes the canvas
// coarser and the photos wait for each other), photos that add nothing are never decoded and the
// tiles still land where they lie.
TEST(OrthoBudget, AHeavilyOverlappingBlockStaysWithinItsBudget) {
  test::TempDir dir;
  PreviewFlight f;
  f.base_ecef = test::scene_base();
  for (int k = 0; k < 40; ++k) {
    const double e = 1.5 * std::sin(k * 1.7), n = 1.5 * std::cos(k * 2.3);
    const fs::path p = dir / ("DJI_" + std::to_string(1000 + k) + ".JPG");
    test::write_file(p, test::nadir_photo(e, n, 100, 480, 320, 400));
    f.photos.push_back(p);
    f.events.push_back(test::scene_event(e, n, 100, k, 100.0 + k));
  }
  const auto views = collect_views({f}, 4);
  ASSERT_EQ(views.size(), 40u);
  for (const std::size_t budget :
       {PREVIEW_MEMORY_BUDGET, std::size_t{6} << 20, std::size_t{1} << 20}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    RenderLimits limits;
    limits.memory_bytes = budget;
    const auto m = render_mosaic(views, 720, 4, nullptr, {}, limits);
    ASSERT_TRUE(m);
    EXPECT_LE(m->peak_bytes, budget);
    EXPECT_GT(m->peak_bytes, 0u);
    EXPECT_LT(m->used, 40);
    for (double e = -50; e <= 50; e += 20)
      for (double n = -30; n <= 30; n += 20)
        expect_colour(canvas_at(*m, e, n), test::tile_colour(e, n), 8,
                      "tile at " + std::to_string(e) + "," + std::to_string(n));
  }
}

// Photos four times finer than the canvas are decoded at a quarter of their size; the picture is
// the one full decoding gives, within rounding and the smoothing of the tile edges.
TEST(OrthoDecoding, ReducedDecodingMatchesFullDecoding) {
  test::TempDir dir;
  PreviewFlight f;
  f.base_ecef = test::scene_base();
  int k = 0;
  for (double n : {-20.0, 20.0})
    for (double e : {-30.0, 30.0}) {
      const fs::path p = dir / ("DJI_000" + std::to_string(k) + ".JPG");
      test::write_file(p, test::nadir_photo(e, n, 100, 960, 640, 800));
      f.photos.push_back(p);
      f.events.push_back(test::scene_event(e, n, 100, k, 1000.0 + k));
      ++k;
    }
  const auto views = collect_views({f}, 2);
  const auto reduced = render_mosaic(views, 360, 2);
  RenderLimits full;
  full.reduced_decoding = false;
  const auto whole = render_mosaic(views, 360, 2, nullptr, {}, full);
  ASSERT_TRUE(reduced && whole);
  ASSERT_EQ(reduced->rgb.size(), whole->rgb.size());
  EXPECT_EQ(reduced->covered, whole->covered);
  EXPECT_EQ(reduced->used, 4);
  double sum = 0;
  int far = 0;
  for (std::size_t i = 0; i < reduced->rgb.size(); ++i) {
    const int d = std::abs(reduced->rgb[i] - whole->rgb[i]);
    sum += d;
    far += d > 40;
  }
  EXPECT_LT(sum / reduced->rgb.size(), 2.0);
  EXPECT_LT(far, static_cast<int>(reduced->rgb.size() / 100));
}

// A photo carrying a flat grey multi-picture preview: the grey shows where the preview has the
// window's resolution and the photo's shape, the tiles where it has not.
TEST(OrthoDecoding, EmbeddedPreviewServesWhenLargeEnoughAndOfTheSameShape) {
  struct Case {
    int canvas, preview_w, preview_h;
    bool embedded;
  };
  for (const Case& c :
       {Case{60, 240, 160, true}, Case{720, 240, 160, false}, Case{60, 240, 240, false}}) {
    SCOPED_TRACE("canvas " + std::to_string(c.canvas) + ", preview " + std::to_string(c.preview_w) +
                 "x" + std::to_string(c.preview_h));
    test::TempDir dir;
    PreviewFlight f;
    f.base_ecef = test::scene_base();
    const std::string preview = test::rgb_jpeg(c.preview_w, c.preview_h, [](int, int) {
      return test::Rgb{128, 128, 128};
    });
    const fs::path p = dir / "DJI_0001.JPG";
    test::write_file(p,
                     test::with_mpf_preview(test::nadir_photo(0, 0, 100, 960, 640, 800), preview));
    f.photos.push_back(p);
    f.events.push_back(test::scene_event(0, 0, 100, 1, 10.0));
    const auto views = collect_views({f}, 2);
    ASSERT_EQ(views.size(), 1u);
    ASSERT_EQ(views[0].embedded.size(), 1u);
    const auto m = render_mosaic(views, c.canvas, 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from_embedded, c.embedded ? 1 : 0);
    const test::Rgb want = c.embedded ? test::Rgb{128, 128, 128} : test::tile_colour(10, 10);
    expect_colour(canvas_at(*m, 10, 10), want, 10, "centre tile");
  }
}

}  // namespace
}  // namespace corvane::report
