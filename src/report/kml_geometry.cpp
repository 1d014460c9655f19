/*
 * Turns scattered points in a metric tangent plane into outline polygons and measures them.
 * Degrees enter and leave through the projector, and everything between works on plane coordinates
 * in metres. An outline comes either from digging into a convex hull or from tracing the border of
 * occupied grid cells, with a circle or a widened hull as the simple substitute; median spacing,
 * clustering and thinning prepare the points, and Douglas-Peucker shortens the rings. Rings are
 * stored without repeating the first vertex at the end, and counterclockwise means positive area.
 * The functions share no mutable state, so a caller may combine them freely, and the long loops
 * call the caller's check, which may throw to cancel.
 */
#include "report/kml_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace corvane::report {

namespace {

constexpr double DEG = std::numbers::pi / 180.0;

// Twice the signed area of the triangle o, a, b: positive when b lies left of the direction o->a,
// zero when the three are in line. For (0,0), (1,0), (0,1) it is 1.
double cross(P2 o, P2 a, P2 b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double dist2(P2 a, P2 b) {
  return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
}

// Squared distance from p to the segment ab (projection clamped to the segment).
double seg_dist2(P2 p, P2 a, P2 b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  // A zero-length segment would divide by zero below, so it is treated as the point a.
  if (len2 <= 0.0) return dist2(p, a);
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  return dist2(p, {a.x + t * dx, a.y + t * dy});
}

// Side of c relative to a->b as 1, -1 or 0. The tolerance is on the cross product, so it is in m^2
// and not a distance.
int orient(P2 a, P2 b, P2 c) {
  const double v = cross(a, b, c);
  if (v > 1e-9) return 1;
  if (v < -1e-9) return -1;
  return 0;
}

struct CellHash {
  std::size_t operator()(const std::pair<long long, long long>& c) const noexcept {
    // Scaling one half keeps (1,2) and (2,1) apart and stops diagonal cells (k,k) from cancelling
    // to zero in the XOR where std::hash is the identity.
    return std::hash<long long>()(c.first * 73856093LL) ^ std::hash<long long>()(c.second);
  }
};
using Cell = std::pair<long long, long long>;

// Floor, not truncation: with a cell of 1, x = -0.5 goes to column -1 and x = 0.5 to column 0.
// Truncation would merge both into a double-width column at zero and break the neighbour searches.
// The cell size must be positive.
Cell cell_of(P2 p, double cell) {
  return {static_cast<long long>(std::floor(p.x / cell)),
          static_cast<long long>(std::floor(p.y / cell))};
}

// Calls `check` every `every` steps.
struct Ticker {
  // Held by reference, so the callback has to outlive the ticker.
  const CheckFn& check;
  std::size_t n = 0;
  void operator()(std::size_t every = 256) {
    // Steps are counted only when a callback is set. The counter runs on across calls with a
    // different `every`, as in _boundary_from_cells.
    if (check && ++n % every == 0) check();
  }
};

}  // namespace

// ---- plane --------------------------------------------------------------------------------------

LocalProjector::LocalProjector(double lat_deg, double lon_deg)
    : lat_(lat_deg * DEG), lon_(lon_deg * DEG), origin_(core::geodetic_to_ecef(lat_, lon_, 0.0)) {}

// Takes latitude first. Points are placed at ellipsoid height 0 and the up component is dropped,
// so photo height has no influence on the outline or its area.
P2 LocalProjector::project(double lat_deg, double lon_deg) const {
  const core::Vec3 d = core::geodetic_to_ecef(lat_deg * DEG, lon_deg * DEG, 0.0) - origin_;
  const core::Vec3 enu = core::ecef_to_enu(d, lat_, lon_);
  return {enu.x(), enu.y()};
}

// Returns longitude first, the reverse of project's argument order. The up component is taken as
// 0, so the round trip is exact at the origin, up to rounding, and drifts slightly with distance
// from it.
std::pair<double, double> LocalProjector::unproject(double x, double y) const {
  const core::Vec3 xyz = origin_ + core::enu_to_ecef(core::Vec3(x, y, 0.0), lat_, lon_);
  const core::Geodetic g = core::ecef_to_geodetic(xyz);
  return {g.lon_deg(), g.lat_deg()};
}

// Signed area: positive for a counterclockwise ring, negative for a clockwise one. The modulo
// supplies the closing edge; an empty ring never reaches it and gives 0.
double _shoelace(const Ring& ring) {
  double s = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const P2& a = ring[i];
    const P2& b = ring[(i + 1) % n];
    s += a.x * b.y - b.x * a.y;
  }
  return 0.5 * s;
}

// The first ring is the exterior and keeps its sign, so it must run counterclockwise for a
// positive result. Holes are subtracted by magnitude, whichever way they run.
double _polygon_area(const Polygon& polygon) {
  if (polygon.empty()) return 0.0;
  double a = _shoelace(polygon.front());
  for (std::size_t i = 1; i < polygon.size(); ++i) a -= std::abs(_shoelace(polygon[i]));
  return a;
}

// ---- spacing and clusters -----------------------------------------------------------------------

double _median_nn_spacing(const std::vector<P2>& pts) {
  const std::size_t n = pts.size();
  if (n < 2) return 1.0;
  double minx = pts[0].x, maxx = minx, miny = pts[0].y, maxy = miny;
  for (const auto& p : pts) {
    minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
    miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
  }
  const double extent = std::max({maxx - minx, maxy - miny, 1.0});
  // Aims at about one point per cell: 100 points over 100 m start with 10 m cells. The minimum of
  // 1 m for the extent and 0.5 m for the cell keeps the division in cell_of valid when the points
  // coincide.
  double cell = std::max(extent / std::max(std::sqrt(static_cast<double>(n)), 1.0), 0.5);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::unordered_map<Cell, std::vector<std::size_t>, CellHash> grid;
    for (std::size_t i = 0; i < n; ++i) grid[cell_of(pts[i], cell)].push_back(i);
    std::vector<double> d;
    d.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Cell c = cell_of(pts[i], cell);
      double best = std::numeric_limits<double>::infinity();
      for (long long dx = -1; dx <= 1; ++dx)
        for (long long dy = -1; dy <= 1; ++dy) {
          const auto it = grid.find({c.first + dx, c.second + dy});
          if (it == grid.end()) continue;
          for (std::size_t j : it->second)
            if (j != i) best = std::min(best, dist2(pts[i], pts[j]));
        }
      if (std::isfinite(best)) d.push_back(std::sqrt(best));
    }
    if (!d.empty()) {
      // Only the middle element is needed, so a full sort is avoided. For an even count this is
      // the upper of the two middle values.
      std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
      const double m = d[d.size() / 2];
      // A median of practically zero means mostly coincident points and is no usable spacing. The
      // search then repeats with doubled cells; after eight tries the grown cell itself, 256 times
      // the first, is returned.
      if (m > 1e-6) return m;
    }
    cell *= 2.0;
  }
  return cell;
}

// Single-linkage clustering with union-find: points within the threshold are joined, and chains
// join too. With a threshold of 10, points at x = 0, 8 and 16 form one cluster although its ends
// are 16 apart.
std::vector<std::vector<std::size_t>> _cluster_points(const std::vector<P2>& pts,
                                                      double threshold) {
  const std::size_t n = pts.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  // Cells as wide as the threshold guarantee that two points within it lie in the same or
  // adjoining cells, so the 3x3 search misses no pair.
  const double cell = std::max(threshold, 1e-6);
  const double t2 = threshold * threshold;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> grid;
  for (std::size_t i = 0; i < n; ++i) grid[cell_of(pts[i], cell)].push_back(i);
  for (const auto& [c, members] : grid)
    for (std::size_t i : members)
      for (long long dx = -1; dx <= 1; ++dx)
        for (long long dy = -1; dy <= 1; ++dy) {
          const auto it = grid.find({c.first + dx, c.second + dy});
          if (it == grid.end()) continue;
          for (std::size_t j : it->second) {
            // Each pair is met from both sides; only the one with i < j is processed. A distance
            // equal to the threshold still joins.
            if (j <= i || dist2(pts[i], pts[j]) > t2) continue;
            const std::size_t ri = find(i), rj = find(j);
            if (ri != rj) parent[ri] = rj;
          }
        }
  std::vector<std::vector<std::size_t>> out;
  std::unordered_map<std::size_t, std::size_t> slot;  // root -> cluster
  // Walking the points in index order, rather than the hash grid, makes the result repeatable:
  // clusters are ordered by their first point and the indices in each ascend.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = find(i);
    const auto [it, fresh] = slot.emplace(r, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(i);
  }
  return out;
}

// ---- hulls --------------------------------------------------------------------------------------

Ring _convex_hull(std::vector<P2> pts) {
  std::sort(pts.begin(), pts.end(),
            [](const P2& a, const P2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  if (pts.size() < 3) return pts;
  Ring h(2 * pts.size());
  std::size_t k = 0;
  for (const auto& p : pts) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p) <= 0) --k;
    h[k++] = p;
  }
  // Runs back from the second-last point. The limit t protects the finished lower chain from being
  // popped.
  for (std::size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
    h[k++] = pts[i];
  }
  // The upper chain ends on the starting point again; that repeat is cut off.
  h.resize(k - 1);
  return h;
}

// Two segments meet when each one's ends lie on different sides of the other. An end touching the
// other segment's line gives 0 against 1 or -1 and can count as a crossing, so callers must leave
// out edges sharing a vertex. Segments lying on one common line do not count.
bool _segments_intersect(P2 p1, P2 p2, P2 p3, P2 p4) {
  return orient(p1, p2, p3) != orient(p1, p2, p4) && orient(p3, p4, p1) != orient(p3, p4, p2);
}

// Tests every pair of non-adjacent edges, so the cost grows with the square of the vertex count. A
// triangle has only adjacent edges and passes at once.
bool _is_simple_ring(const Ring& ring) {
  const std::size_t n = ring.size();
  if (n < 4) return true;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      // Adjacent edges share a vertex: i and i+1, and the last with the first.
      if (j == i + 1 || (i == 0 && j == n - 1)) continue;
      if (_segments_intersect(ring[i], ring[(i + 1) % n], ring[j], ring[(j + 1) % n])) return false;
    }
  return true;
}

// Starts from the convex hull and repeatedly inserts the point closest to a long edge, replacing
// a->b by a->p->b. With alpha 10 and a 20 m square, a point 4 m inside the middle of one side is
// taken in and the area drops from 400 to 360. Returns nullopt when no valid ring results, so the
// caller needs another outline.
std::optional<Ring> _concave_hull(const std::vector<P2>& input, double alpha,
                                  const CheckFn& check) {
  // Rounded to the millimetre, first occurrences kept.
  std::vector<P2> pts;
  {
    std::set<std::pair<double, double>> seen;
    for (const auto& p : input) {
      const P2 r{std::round(p.x * 1000.0) / 1000.0, std::round(p.y * 1000.0) / 1000.0};
      if (seen.emplace(r.x, r.y).second) pts.push_back(r);
    }
  }
  // Three points or fewer come back as they are, in input order: they may be collinear, run
  // clockwise or be fewer than a ring needs.
  if (pts.size() <= 3) return pts;

  const Ring hull = _convex_hull(pts);
  if (hull.size() < 3) return std::nullopt;
  const std::size_t n = pts.size();
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  // The ring as a linked list over point indices; an edge is named by its start vertex.
  std::vector<std::size_t> next(n, NONE), prev(n, NONE);
  std::vector<bool> on_ring(n, false);
  {
    std::vector<std::size_t> ids;
    for (const auto& h : hull)
      ids.push_back(static_cast<std::size_t>(std::find(pts.begin(), pts.end(), h) - pts.begin()));
    for (std::size_t k = 0; k < ids.size(); ++k) {
      next[ids[k]] = ids[(k + 1) % ids.size()];
      prev[ids[k]] = ids[(k + ids.size() - 1) % ids.size()];
      on_ring[ids[k]] = true;
    }
  }
  // Vertices are inserted but never removed, so this one stays on the ring and every walk can
  // begin and end at it.
  const std::size_t start =
      static_cast<std::size_t>(std::find(pts.begin(), pts.end(), hull.front()) - pts.begin());
  const double alpha2 = alpha * alpha;
  const double INF = std::numeric_limits<double>::infinity();

  // Each remaining point's nearest edge (with the point on its inner side) within alpha.
  std::vector<std::size_t> remaining;
  for (std::size_t i = 0; i < n; ++i)
    if (!on_ring[i]) remaining.push_back(i);
  std::vector<double> best_d(n, INF);
  std::vector<std::size_t> best_e(n, NONE);
  // Only edges longer than alpha are dug: a gap narrower than that (between the strips of one
  // flight) is bridged. Without this rule the ring eats its way through every dense survey and
  // the outline ends up enclosing a fraction of the photos.
  auto consider = [&](std::size_t p, std::size_t a) {
    const std::size_t b = next[a];
    if (dist2(pts[a], pts[b]) <= alpha2) return;
    const double c = cross(pts[a], pts[b], pts[p]);
    if (c < -1e-9) return;
    if (c <= 1e-9) {
      // On the edge's line: a photo on the outline itself, taken when it lies between a and b.
      const double dx = pts[b].x - pts[a].x, dy = pts[b].y - pts[a].y;
      const double t =
          ((pts[p].x - pts[a].x) * dx + (pts[p].y - pts[a].y) * dy) / (dx * dx + dy * dy);
      if (!(t > 0.0 && t < 1.0)) return;
    }
    const double d = seg_dist2(pts[p], pts[a], pts[b]);
    if (d < alpha2 && d < best_d[p]) best_d[p] = d, best_e[p] = a;
  };
  auto recompute = [&](std::size_t p) {
    best_d[p] = INF, best_e[p] = NONE;
    std::size_t a = start;
    do {
      consider(p, a);
      a = next[a];
    } while (a != start);
  };
  for (std::size_t p : remaining) recompute(p);

  // Does the new edge u->v cross a ring edge other than the `skip` ones (named by start)?
  auto crosses = [&](std::size_t u, std::size_t v, std::size_t skip1, std::size_t skip2) {
    std::size_t a = start;
    do {
      if (a != skip1 && a != skip2 && _segments_intersect(pts[u], pts[v], pts[a], pts[next[a]]))
        return true;
      a = next[a];
    } while (a != start);
    return false;
  };

  Ticker tick{check};
  for (;;) {
    tick(64);
    std::size_t pick = NONE;
    std::size_t pick_slot = 0;
    for (std::size_t k = 0; k < remaining.size(); ++k) {
      const std::size_t p = remaining[k];
      // Always the globally closest pair first; on a tie the earlier point wins.
      if (best_e[p] != NONE && (pick == NONE || best_d[p] < best_d[pick])) pick = p, pick_slot = k;
    }
    if (pick == NONE) break;
    const std::size_t a = best_e[pick], b = next[a];
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick_slot));
    // Edges that meet the new one at a or b are skipped, since the shared vertex would register as
    // a crossing. For a->pick these are prev[a]->a and a->b, for pick->b they are a->b and the
    // edge leaving b.
    if (crosses(a, pick, prev[a], a) || crosses(pick, b, a, b)) continue;  // dropped for good
    // After this the name a stands for the shorter edge a->pick, and pick names pick->b. That is
    // why points that had chosen a must search the whole ring again, while the others need only
    // compare the two new edges.
    next[a] = pick, prev[pick] = a, next[pick] = b, prev[b] = pick;
    for (std::size_t p : remaining) {
      if (best_e[p] == a) {
        recompute(p);  // its edge a->b is gone
      } else {
        consider(p, a);
        consider(p, pick);
      }
    }
  }

  Ring ring;
  std::size_t a = start;
  do {
    ring.push_back(pts[a]);
    a = next[a];
  } while (a != start);
  // A last guard: the ring must run counterclockwise with positive area and must not cross itself.
  if (_shoelace(ring) <= 0.0 || !_is_simple_ring(ring)) return std::nullopt;
  return ring;
}

// ---- raster boundary ----------------------------------------------------------------------------

std::vector<Polygon> _boundary_from_cells(const std::vector<Cell>& cells_in, double cell,
                                          const CheckFn& check) {
  // Written as a negation so that a NaN cell size is refused as well.
  if (cells_in.empty() || !(cell > 0.0)) return {};
  Ticker tick{check};
  std::vector<Cell> cells;
  {
    // Several points often share a cell. A repeated cell would add its four edges again and have
    // its outline traced twice.
    std::unordered_set<Cell, CellHash> seen;
    for (const auto& c : cells_in)
      if (seen.insert(c).second) cells.push_back(c);
  }
  struct Edge {
    Cell from, to;
  };
  auto key = [](const Cell& a, const Cell& b) { return std::make_pair(a, b); };
  struct EdgeHash {
    std::size_t operator()(const std::pair<Cell, Cell>& e) const noexcept {
      CellHash h;
      return h(e.first) * 31u ^ h(e.second);
    }
  };
  std::unordered_set<std::pair<Cell, Cell>, EdgeHash> all;
  std::vector<Edge> edges;
  edges.reserve(cells.size() * 4);
  for (const auto& [i, j] : cells) {
    // Corners run counterclockwise, so two adjoining cells pass their common side in opposite
    // directions. An edge whose reverse exists is interior and is dropped: cells (0,0) and (1,0)
    // have eight edges, two cancel, and six form the border. Exteriors thus come out
    // counterclockwise and holes clockwise.
    const Cell c[4] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
    for (int k = 0; k < 4; ++k) {
      edges.push_back({c[k], c[(k + 1) % 4]});
      all.insert(key(c[k], c[(k + 1) % 4]));
    }
    tick(4096);
  }
  std::vector<Edge> boundary;
  for (const auto& e : edges)
    if (!all.count(key(e.to, e.from))) boundary.push_back(e);
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> starting;
  for (std::size_t k = 0; k < boundary.size(); ++k) starting[boundary[k].from].push_back(k);

  std::vector<bool> used(boundary.size(), false);
  std::vector<Ring> exteriors, holes;
  for (std::size_t k = 0; k < boundary.size(); ++k) {
    if (used[k]) continue;
    tick(64);
    used[k] = true;
    const Cell origin = boundary[k].from;
    std::vector<Cell> loop{origin};
    Cell cur = boundary[k].to;
    std::size_t steps = 0;
    bool closed = false;
    // Follows unused edges from end to start until the loop returns to its origin. The step limit
    // bounds the walk, and a loop that finds no next edge is discarded.
    while (steps++ <= boundary.size() + 4) {
      if (cur == origin) {
        closed = true;
        break;
      }
      loop.push_back(cur);
      std::size_t nxt = boundary.size();
      // Where two cells touch only at a corner, two border edges leave the same vertex; the first
      // unused one is taken.
      for (std::size_t cand : starting[cur])
        if (!used[cand]) {
          nxt = cand;
          break;
        }
      if (nxt == boundary.size()) break;
      used[nxt] = true;
      cur = boundary[nxt].to;
    }
    if (!closed || loop.size() < 3) continue;
    Ring ring;
    ring.reserve(loop.size());
    for (const auto& v : loop)
      ring.push_back({static_cast<double>(v.first) * cell, static_cast<double>(v.second) * cell});
    const double a = _shoelace(ring);
    if (a > 0.0)
      exteriors.push_back(std::move(ring));
    else if (a < 0.0)
      holes.push_back(std::move(ring));
  }
  if (exteriors.empty()) return {};
  // Holes are attached to the largest exterior without a containment test. The sum of
  // _polygon_area over the result is the same whichever exterior carries them.
  std::size_t largest = 0;
  for (std::size_t k = 1; k < exteriors.size(); ++k)
    if (_shoelace(exteriors[k]) > _shoelace(exteriors[largest])) largest = k;
  std::vector<Polygon> out;
  for (std::size_t k = 0; k < exteriors.size(); ++k) {
    Polygon poly{exteriors[k]};
    if (k == largest)
      for (auto& h : holes) poly.push_back(std::move(h));
    out.push_back(std::move(poly));
  }
  return out;
}

std::vector<Polygon> _grid_boundary_polygons(const std::vector<P2>& pts, double cell,
                                             const CheckFn& check) {
  if (!(cell > 0.0)) return {};
  std::vector<Cell> cells;
  cells.reserve(pts.size());
  for (const auto& p : pts) cells.push_back(cell_of(p, cell));
  return _boundary_from_cells(cells, cell, check);
}

// ---- simplification -----------------------------------------------------------------------------

double _perp_dist(P2 p, P2 a, P2 b) {
  return std::sqrt(seg_dist2(p, a, b));
}

// Douglas-Peucker for an open line, with an explicit stack so that long lines cannot exhaust the
// call stack. The ends always stay, and a point goes when it is no farther than the tolerance from
// its chord: (0,0), (5,1), (10,0) loses its middle at tolerance 2 and keeps it at 0.5.
std::vector<P2> _dp_open(const std::vector<P2>& pts, double tolerance) {
  const std::size_t n = pts.size();
  if (n <= 2) return pts;
  std::vector<bool> keep(n, false);
  keep.front() = keep.back() = true;
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [s, e] = stack.back();
    stack.pop_back();
    double dmax = -1.0;
    std::size_t idx = s;
    for (std::size_t i = s + 1; i < e; ++i) {
      const double d = _perp_dist(pts[i], pts[s], pts[e]);
      if (d > dmax) dmax = d, idx = i;
    }
    if (idx != s && dmax > tolerance) {
      keep[idx] = true;
      stack.push_back({s, idx});
      stack.push_back({idx, e});
    }
  }
  std::vector<P2> out;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) out.push_back(pts[i]);
  return out;
}

namespace {

// The two mutually farthest vertices (i < j), first pair on a tie. Large rings search only the
// vertices of their convex hull, where the farthest pair always lies.
std::pair<std::size_t, std::size_t> farthest_pair(const Ring& ring) {
  std::vector<std::size_t> cand;
  // Up to this size the plain search compares at most 1999000 pairs.
  if (ring.size() <= 2000) {
    cand.resize(ring.size());
    std::iota(cand.begin(), cand.end(), 0);
  } else {
    std::set<std::pair<double, double>> on_hull;
    for (const auto& h : _convex_hull(ring)) on_hull.emplace(h.x, h.y);
    // Erasing on the first match admits each hull position once, and the ascending loop keeps the
    // candidates in ring order, which the i < j result relies on.
    for (std::size_t i = 0; i < ring.size(); ++i)
      if (on_hull.erase({ring[i].x, ring[i].y})) cand.push_back(i);
  }
  std::pair<std::size_t, std::size_t> best{0, 0};
  double dbest = -1.0;
  for (std::size_t a = 0; a < cand.size(); ++a)
    for (std::size_t b = a + 1; b < cand.size(); ++b) {
      const double d = dist2(ring[cand[a]], ring[cand[b]]);
      if (d > dbest) dbest = d, best = {cand[a], cand[b]};
    }
  return best;
}

}  // namespace

// A ring has no ends to hold fixed, so it is split at its two farthest vertices and both arcs are
// simplified separately. Those two vertices always survive.
Ring _douglas_peucker(const Ring& ring, double tolerance) {
  const std::size_t n = ring.size();
  if (n <= 4 || tolerance <= 0.0) return ring;
  const auto [i, j] = farthest_pair(ring);
  if (i == j) return ring;
  std::vector<P2> arc1(ring.begin() + static_cast<std::ptrdiff_t>(i),
                       ring.begin() + static_cast<std::ptrdiff_t>(j) + 1);
  // The second arc wraps past the end of the vector: from j to the last vertex, then from the
  // first to i.
  std::vector<P2> arc2(ring.begin() + static_cast<std::ptrdiff_t>(j), ring.end());
  arc2.insert(arc2.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  std::vector<P2> joined = _dp_open(arc1, tolerance);
  const auto s2 = _dp_open(arc2, tolerance);
  joined.insert(joined.end(), s2.begin(), s2.end());
  Ring out;
  // Both arcs contain the vertices i and j, so the joints appear twice; equal neighbours are
  // merged here and the closing repeat is removed below.
  for (const auto& p : joined)
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  if (out.size() > 1 && out.back() == out.front()) out.pop_back();
  // Too coarse a tolerance can leave only the two split vertices; the unsimplified ring is better
  // than no area.
  if (out.size() < 3) return ring;
  return out;
}

// ---- fallback -----------------------------------------------------------------------------------

Ring _circle_ring(P2 centre, double radius) {
  // Regular 16-gon with its corners on the circle, counterclockwise. Its area is about 3.06 r^2,
  // some 2.6 % below the true circle.
  Ring r;
  for (int k = 0; k < 16; ++k) {
    const double a = 2.0 * std::numbers::pi * k / 16.0;
    r.push_back({centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)});
  }
  return r;
}

// Moves each vertex away from the mean of the vertices by `distance`. This is not a parallel
// offset: a square widened by 1 m moves its corners 1 m but its sides only about 0.71 m. A vertex
// on the centre has no direction and stays.
Ring _expand_ring(const Ring& ring, double distance) {
  if (ring.empty()) return ring;
  P2 c;
  for (const auto& p : ring) c.x += p.x, c.y += p.y;
  c.x /= static_cast<double>(ring.size()), c.y /= static_cast<double>(ring.size());
  Ring out;
  for (const auto& p : ring) {
    const double d = std::sqrt(dist2(p, c));
    if (d <= 1e-9)
      out.push_back(p);
    else
      out.push_back({p.x + (p.x - c.x) / d * distance, p.y + (p.y - c.y) / d * distance});
  }
  return out;
}

// One or two points become a circle of at least 5 m radius around their mean; more become their
// convex hull, widened by half the spacing but at least 1 m. No points, or points all in one line,
// give an empty list.
std::vector<Polygon> _fallback_hull_polygon(const std::vector<P2>& pts, double spacing) {
  if (pts.empty()) return {};
  if (pts.size() < 3) {
    P2 c;
    for (const auto& p : pts) c.x += p.x, c.y += p.y;
    c.x /= static_cast<double>(pts.size()), c.y /= static_cast<double>(pts.size());
    return {Polygon{_circle_ring(c, std::max(spacing, 5.0))}};
  }
  const Ring hull = _convex_hull(pts);
  if (hull.size() < 3) return {};
  return {Polygon{_expand_ring(hull, std::max(0.5 * spacing, 1.0))}};
}

// Keeps the first point of each grid cell and doubles the cell until the limit is met, starting
// from the full input each time. A limit of 0 means no thinning. For finite coordinates a large
// enough cell leaves at most four occupied, one per quadrant around the origin, so a limit of four
// or more is always reached.
std::vector<P2> _thin_points(const std::vector<P2>& pts, double cell, std::size_t max_points) {
  if (pts.size() <= max_points || max_points == 0) return pts;
  double c = cell > 0.0 && std::isfinite(cell) ? cell : 1.0;
  for (;;) {
    std::unordered_set<Cell, CellHash> seen;
    std::vector<P2> out;
    for (const auto& p : pts)
      if (seen.insert(cell_of(p, c)).second) out.push_back(p);
    if (out.size() <= max_points) return out;
    c *= 2.0;
  }
}

}  // namespace corvane::report
