// Plane geometry of the coverage map: reference shapes with known areas and outlines.
#include "report/kml_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace corvane::report {
namespace {

// A lawn-mower pattern: `strips` strips of `per_strip` photos, `along` m apart along the strip
// and `across` m between strips.
std::vector<P2> lawnmower(int strips, int per_strip, double along, double across, P2 at = {}) {
  std::vector<P2> p;
  for (int s = 0; s < strips; ++s)
    for (int k = 0; k < per_strip; ++k) p.push_back({at.x + k * along, at.y + s * across});
  return p;
}

TEST(KmlGeometry, PlaneRoundTripAndDistances) {
  const LocalProjector plane(39.9, 32.85);
  const P2 p = plane.project(39.9 + 0.001, 32.85);
  EXPECT_NEAR(p.x, 0.0, 1e-6);
  EXPECT_NEAR(p.y, 111.03, 0.05);  // one thousandth of a degree of latitude
  const auto [lon, lat] = plane.unproject(250.0, -400.0);
  const P2 q = plane.project(lat, lon);
  EXPECT_NEAR(q.x, 250.0, 1e-3);
  EXPECT_NEAR(q.y, -400.0, 1e-3);
}

TEST(KmlGeometry, SpacingAndClusterThreshold) {
  EXPECT_EQ(_median_nn_spacing({}), 1.0);
  EXPECT_EQ(_median_nn_spacing({{3, 4}}), 1.0);
  EXPECT_NEAR(_median_nn_spacing(lawnmower(4, 30, 10.0, 10.0)), 10.0, 1e-9);
  // Stereo pairs 5 cm apart: the median is the pair distance.
  std::vector<P2> pairs;
  for (const auto& p : lawnmower(1, 20, 10.0, 0.0))
    pairs.push_back(p), pairs.push_back({p.x, 0.05});
  EXPECT_NEAR(_median_nn_spacing(pairs), 0.05, 1e-9);
  // Everything at one point: the doubled cell comes back, never zero.
  EXPECT_GT(_median_nn_spacing(std::vector<P2>(10, P2{5, 5})), 0.0);

  // Two strips 40 m apart are one cluster at 50 m; a block 5 km away is another.
  auto pts = lawnmower(2, 10, 10.0, 40.0);
  const auto far = lawnmower(2, 10, 10.0, 40.0, {5000.0, 0.0});
  pts.insert(pts.end(), far.begin(), far.end());
  const auto clusters = _cluster_points(pts, 50.0);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].size(), 20u);
  EXPECT_EQ(clusters[0].front(), 0u);
  EXPECT_EQ(clusters[1].front(), 20u);
}

TEST(KmlGeometry, ConcaveHullFollowsAnLShape) {
  // An L of photos 10 m apart: 200 x 200 m with the upper right 150 x 150 m missing.
  std::vector<P2> pts;
  for (int i = 0; i <= 20; ++i)
    for (int j = 0; j <= 20; ++j)
      if (i <= 5 || j <= 5) pts.push_back({i * 10.0, j * 10.0});
  const auto hull = _concave_hull(pts, 30.0);
  ASSERT_TRUE(hull);
  EXPECT_TRUE(_is_simple_ring(*hull));
  const double convex = _shoelace(_convex_hull(pts));
  const double concave = _shoelace(*hull);
  EXPECT_NEAR(convex, 200.0 * 200.0 - 150.0 * 150.0 / 2.0, 1.0);
  // The L's own area is 200*50 + 50*150 = 17500 m2.
  EXPECT_NEAR(concave, 17500.0, 500.0);
}

TEST(KmlGeometry, RasterBoundaryKeepsHoles) {
  // A 3 x 3 block without its middle, and a lone cell far away.
  std::vector<std::pair<long long, long long>> cells;
  for (long long i = 0; i < 3; ++i)
    for (long long j = 0; j < 3; ++j)
      if (i != 1 || j != 1) cells.emplace_back(i, j);
  cells.emplace_back(10, 10);
  const auto polys = _boundary_from_cells(cells, 2.0);
  ASSERT_EQ(polys.size(), 2u);
  ASSERT_EQ(polys[0].size(), 2u);  // the block takes the hole
  EXPECT_NEAR(_shoelace(polys[0][0]), 36.0, 1e-9);
  EXPECT_NEAR(_polygon_area(polys[0]), 32.0, 1e-9);
  EXPECT_NEAR(_polygon_area(polys[1]), 4.0, 1e-9);
  EXPECT_TRUE(_boundary_from_cells({}, 2.0).empty());
  EXPECT_TRUE(_boundary_from_cells(cells, 0.0).empty());
}

TEST(KmlGeometry, SimplificationAndFallbacks) {
  // A square traced at every metre simplifies to its corners.
  Ring square;
  for (int i = 0; i < 10; ++i) square.push_back({double(i), 0});
  for (int i = 0; i < 10; ++i) square.push_back({10, double(i)});
  for (int i = 10; i > 0; --i) square.push_back({double(i), 10});
  for (int i = 10; i > 0; --i) square.push_back({0, double(i)});
  const Ring s = _douglas_peucker(square, 0.5);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_NEAR(_shoelace(s), 100.0, 1e-9);
  EXPECT_EQ(_douglas_peucker(square, 0.0), square);

  // Two points: a 16-vertex circle of radius max(spacing, 5 m) around their middle.
  const auto circle = _fallback_hull_polygon({{0, 0}, {2, 0}}, 3.0);
  ASSERT_EQ(circle.size(), 1u);
  ASSERT_EQ(circle[0][0].size(), 16u);
  EXPECT_NEAR(circle[0][0][0].x, 6.0, 1e-9);
  EXPECT_NEAR(circle[0][0][4].y, 5.0, 1e-9);
  // Collinear points give nothing; a triangle grows by half the spacing.
  EXPECT_TRUE(_fallback_hull_polygon({{0, 0}, {1, 1}, {2, 2}}, 3.0).empty());
  const auto tri = _fallback_hull_polygon({{0, 0}, {30, 0}, {0, 30}}, 10.0);
  ASSERT_EQ(tri.size(), 1u);
  EXPECT_GT(_shoelace(tri[0][0]), 450.0);
}

TEST(KmlGeometry, ThinningBoundsTheHullInput) {
  const auto pts = lawnmower(100, 100, 5.0, 5.0);
  const auto thin = _thin_points(pts, 5.0, 3000);
  EXPECT_LE(thin.size(), 3000u);
  EXPECT_GT(thin.size(), 1000u);
  EXPECT_EQ(_thin_points(thin, 5.0, 3000).size(), thin.size());
}

TEST(KmlGeometry, CancellationReachesTheCaller) {
  struct Stop {};
  int calls = 0;
  const CheckFn check = [&] {
    ++calls;
    throw Stop();
  };
  EXPECT_THROW(_concave_hull(lawnmower(30, 30, 10.0, 10.0), 30.0, check), Stop);
}

}  // namespace
}  // namespace corvane::report
