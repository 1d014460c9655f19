/*
 * Checks how photos are judged for sharpness and readability, from single pixels up to a whole
 * series. Hand-made gray images pin the Laplacian variance, and generated JPEGs pin the reduced
 * decode that feeds it. Screening then combines a fixed floor, a fraction of the series median and
 * file checks into an ordered list of reasons per photo. The generated images must keep their
 * relative sharpness, since the screening cases depend on it.
 */
#include "photos/quality.h"

#include <gtest/gtest.h>

#include "photo_fixtures.h"
#include "photos/gpu.h"
#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Puts an EXIF block into the given JPEG. Clearing datetime_original is what makes a photo count
// as having no capture time.
fs::path jpeg_with_time(const TempDir& dir, const std::string& name, const std::string& jpeg,
                        bool with_time = true) {
  test::ExifSpec s;
  s.thumbnail = s.maker_note = s.old_gps = false;
  if (!with_time) s.datetime_original.clear();
  const fs::path p = dir / name;
  test::write_file(p, test::assemble(jpeg, {test::exif_app1(test::make_exif_tiff(s))}));
  return p;
}

TEST(BlurScore, LaplacianVarianceOverTheInterior) {
  // The deviations are -2.5 and +2.5, and the squares are divided by the pixel count of 2;
  // dividing by one less would give 12.5.
  GrayImage g{4, 3, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}};
  // Interior pixels: L = -4 and L = 1, mean -1.5, variance 6.25.
  EXPECT_DOUBLE_EQ(laplacian_variance(g), 6.25);
  GrayImage flat{5, 5, std::vector<float>(25, 77.0f)};
  EXPECT_DOUBLE_EQ(laplacian_variance(flat), 0.0);
  // A 2 by 2 image has no interior pixel, so the score is zero instead of a division by zero.
  EXPECT_DOUBLE_EQ(laplacian_variance(GrayImage{2, 2, {1, 2, 3, 4}}), 0.0);
}

TEST(BlurScore, ReducedDecodeFitsTheBox) {
  TempDir dir;
  test::write_file(dir / "big.jpg", test::make_jpeg(3000, 2000));
  // The longer side is brought to 1280 and the other follows: 2000 * 1280 / 3000 = 853.3, giving
  // 853. A smaller image is not enlarged.
  const auto g = _decode_gray(dir / "big.jpg", 1280);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1280);
  EXPECT_EQ(g->height, 853);
  test::write_file(dir / "small.jpg", test::make_jpeg(40, 30));
  const auto s = _decode_gray(dir / "small.jpg", 1280);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 40);
  const std::string whole = test::make_jpeg(64, 64);
  test::write_file(dir / "cut.jpg", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(_decode_gray(dir / "cut.jpg"));
  test::write_file(dir / "junk.jpg", "\xFF\xD8 junk");
  EXPECT_FALSE(_decode_gray(dir / "junk.jpg"));
  // These two expectations hold only where no GPU is available; scoring on it then returns no
  // result.
  EXPECT_FALSE(has_gpu());
  EXPECT_FALSE(blur_scores_gpu({dir / "big.jpg"}));
}

TEST(Screening, SeriesMedianFloorAndReasons) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(
        jpeg_with_time(dir, fmt::format("s{}.jpg", i), test::make_jpeg(200, 150, true, 90, 2)));
  // Sharp but coarse: far below the series median, well above the floor.
  paths.push_back(jpeg_with_time(dir, "coarse.jpg", test::make_jpeg(200, 150, true, 90, 16)));
  test::write_file(dir / "zero.jpg", "");
  paths.push_back(dir / "zero.jpg");
  // Blurred and without time: the missing time stays the first reason.
  paths.push_back(jpeg_with_time(dir, "notime.jpg", test::make_jpeg(200, 150, false), false));
  const std::string whole = test::make_jpeg(200, 150);
  test::write_file(dir / "cut.jpg", whole.substr(0, whole.size() / 2));
  paths.push_back(dir / "cut.jpg");
  std::vector<std::size_t> seen;
  const auto q = screen_photos(
      paths, 25.0, 0.25,
      [&](std::size_t done, std::size_t total) {
        // Filled without a lock, so the progress calls must not overlap, even if photos finish in
        // parallel.
        seen.push_back(done);
        EXPECT_EQ(total, 8u);
        return true;
      },
      3);
  ASSERT_EQ(q.size(), 8u);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i].path, paths[i]);
  const double sharp = *q[0].blur_score, coarse = *q[4].blur_score;
  // Together these two guards prove that only the median rule can reject the coarse photo. Four of
  // at most seven scores come from identically built images, so the median is theirs.
  ASSERT_GT(coarse, 25.0);
  ASSERT_LT(coarse, sharp * 0.25);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q[i].ok) << i;
  EXPECT_EQ(q[4].reasons, (std::vector<SkipReason>{SkipReason::Blurred}));
  EXPECT_EQ(q[5].reasons, (std::vector<SkipReason>{SkipReason::ZeroByte}));
  EXPECT_FALSE(q[5].blur_score);
  EXPECT_EQ(q[6].reasons, (std::vector<SkipReason>{SkipReason::NoExifTime, SkipReason::Blurred}));
  EXPECT_EQ(q[7].reasons, (std::vector<SkipReason>{SkipReason::Corrupt}));
  EXPECT_TRUE(q[0].capture_time);
}

// A lone photo is its own series median, so the relative rule cannot reject it and only the floor
// counts.
TEST(Screening, SinglePhotoAgainstTheFloorOnly) {
  TempDir dir;
  const auto smooth = jpeg_with_time(dir, "smooth.jpg", test::make_jpeg(200, 150, false));
  const auto q = screen_photos({smooth});
  ASSERT_TRUE(q[0].blur_score);
  ASSERT_LT(*q[0].blur_score, 25.0);
  EXPECT_EQ(q[0].reasons, (std::vector<SkipReason>{SkipReason::Blurred}));
  // A score exactly at the threshold is not blurred.
  const auto at = screen_photos({smooth}, *q[0].blur_score);
  EXPECT_TRUE(at[0].ok);
  // A readable file without a score is corrupt, while a missing file is unreadable even when a
  // score is passed in.
  EXPECT_EQ(_cpu_checks(smooth, std::nullopt).reasons,
            (std::vector<SkipReason>{SkipReason::Corrupt}));
  EXPECT_EQ(_cpu_checks(dir / "missing.jpg", 50.0).reasons,
            (std::vector<SkipReason>{SkipReason::Unreadable}));
}

}  // namespace
}  // namespace corvane::photos
