// Plane geometry of the coverage map: a local tangent plane, photo spacing, clusters, concave and
// convex hulls, the boundary of occupied grid cells and ring simplification.
//
// Points are (x east, y north) in metres of one local tangent plane; a ring is an open list of
// points (the closing point is not repeated), counter-clockwise rings have a positive shoelace
// area; a polygon is [exterior, holes...]. Every function is pure and never fails on degenerate
// input (empty, repeated or collinear points give empty or fallback answers). The optional
// `check` callback is called now and then inside the long loops; it cancels by throwing
// (corvane::Cancelled), which propagates unchanged. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/frames.h"

namespace corvane::report {

struct P2 {
  double x = 0.0, y = 0.0;
  bool operator==(const P2&) const = default;
};
using Ring = std::vector<P2>;
using Polygon = std::vector<Ring>;  // exterior first, then holes
struct Area {
  std::vector<Polygon> polygons;
  double m2 = 0.0;
};
using CheckFn = std::function<void()>;

// East/north of points on the ellipsoid (height 0) around an origin, and back.
class LocalProjector {
 public:
  LocalProjector(double lat_deg, double lon_deg);
  P2 project(double lat_deg, double lon_deg) const;
  // (lon, lat) in degrees.
  std::pair<double, double> unproject(double x, double y) const;

 private:
  double lat_ = 0.0, lon_ = 0.0;  // radians
  core::Vec3 origin_;
};

// Signed shoelace area of a ring, m^2 (counter-clockwise positive).
double _shoelace(const Ring& ring);
// Exterior area minus the absolute areas of the holes.
double _polygon_area(const Polygon& polygon);

// Median distance to the nearest other point, from a doubling spatial grid; 1.0 for fewer than
// two points, the last cell size when every point coincides.
double _median_nn_spacing(const std::vector<P2>& pts);

// Connected components under "distance <= threshold", each a list of ascending indices, listed
// by their lowest index.
std::vector<std::vector<std::size_t>> _cluster_points(const std::vector<P2>& pts, double threshold);

// Monotone-chain convex hull: open counter-clockwise ring without collinear points.
Ring _convex_hull(std::vector<P2> pts);

bool _segments_intersect(P2 p1, P2 p2, P2 p3, P2 p4);
bool _is_simple_ring(const Ring& ring);

// Concave hull by digging the convex hull inwards: an edge longer than `alpha` is split at the
// nearest point within `alpha` of it on its inner side (or on the edge itself), never letting the
// new edges cross the ring; edges of at most `alpha` are final. Absent when the result is not a
// simple counter-clockwise ring. Costs about O(n^2); callers thin large clusters first.
std::optional<Ring> _concave_hull(const std::vector<P2>& pts, double alpha,
                                  const CheckFn& check = {});

// Boundary of a set of occupied cells (column, row) of size `cell`: the largest exterior ring
// takes every hole, other exteriors are polygons of their own.
std::vector<Polygon> _boundary_from_cells(const std::vector<std::pair<long long, long long>>& cells,
                                          double cell, const CheckFn& check = {});
// One occupied cell per point.
std::vector<Polygon> _grid_boundary_polygons(const std::vector<P2>& pts, double cell,
                                             const CheckFn& check = {});

double _perp_dist(P2 p, P2 a, P2 b);
// Douglas-Peucker of an open polyline (both ends kept) and of a closed ring.
std::vector<P2> _dp_open(const std::vector<P2>& pts, double tolerance);
Ring _douglas_peucker(const Ring& ring, double tolerance);

// 16 vertices counter-clockwise from east.
Ring _circle_ring(P2 centre, double radius);
// Every vertex pushed away from the vertex centroid by `distance`.
Ring _expand_ring(const Ring& ring, double distance);
// A circle around fewer than three points, else the expanded convex hull; empty when even that
// is impossible (no points, all collinear).
std::vector<Polygon> _fallback_hull_polygon(const std::vector<P2>& pts, double spacing);

// At most `max_points` points: one per occupied grid cell (the first point met), the cell
// doubling from `cell` until the count fits. Keeps the points when they already fit.
std::vector<P2> _thin_points(const std::vector<P2>& pts, double cell, std::size_t max_points);

}  // namespace corvane::report
