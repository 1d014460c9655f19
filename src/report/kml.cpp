/*
 * Builds a KML document that shows the area a survey covers, the flown routes and the camera
 * positions, and writes it to a file. build_kml prepares the names and the translator, then
 * _kml_document composes the whole text. Coverage comes from camera footprints when each flight
 * with events has them, otherwise from clusters of solved positions. Both ways work in metres on
 * one local plane, which must be the same for projecting points and for unprojecting the outlines.
 * Routes and cameras use the events' own coordinates and also include unsolved events.
 */
#include "report/kml.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/output_rules.h"
#include "core/text.h"
#include "i18n/translator.h"
#include "report/charts.h"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

// Footprint rasters are bounded: one absurd circle must not ask for millions of cells.
constexpr double MAX_FOOTPRINT_CELLS = 3.0e7;

// Reduces any other text to "none". The result is used to build style ids and translation keys, so
// it must stay within the four statuses for which styles are written.
std::string status_of(const KmlEvent& e) {
  static const std::string_view known[] = {"fixed", "float", "single", "none"};
  for (auto k : known)
    if (e.status == k) return std::string(k);
  return "none";
}

bool solved(const KmlEvent& e) {
  return status_of(e) != "none";
}

// Joins week and time of week into one continuous count, so events on both sides of a week change
// sort correctly: week 2 at 10 s gives 1209610. A missing time counts as the start of the week.
double gps_seconds(const KmlEvent& e) {
  return e.week * 604800.0 + e.time_tow.value_or(0.0);
}

// KML wants longitude before latitude. Eight decimals resolve about a millimetre on the ground,
// and the height is 0 because the geometry is clamped to the ground.
std::string coord(double lon, double lat) {
  return fmt::format("{:.8f},{:.8f},0", lon, lat);
}

// Runs one step past the end and wraps round, because a KML LinearRing must repeat its first
// vertex: a triangle writes four coordinates. The test for an empty ring also prevents a modulo by
// zero.
std::string ring_coords(const Ring& ring, const LocalProjector& plane) {
  std::string s;
  for (std::size_t i = 0; i <= ring.size() && !ring.empty(); ++i) {
    const auto [lon, lat] = plane.unproject(ring[i % ring.size()].x, ring[i % ring.size()].y);
    if (!s.empty()) s += ' ';
    s += coord(lon, lat);
  }
  return s;
}

// The first ring is the outer boundary and the rest are holes, so the polygon must have at least
// one ring.
void write_polygon(std::ostringstream& o, const Polygon& poly, const LocalProjector& plane) {
  o << "<Polygon><altitudeMode>clampToGround</altitudeMode>";
  o << "<outerBoundaryIs><LinearRing><coordinates>" << ring_coords(poly.front(), plane)
    << "</coordinates></LinearRing></outerBoundaryIs>";
  for (std::size_t h = 1; h < poly.size(); ++h)
    o << "<innerBoundaryIs><LinearRing><coordinates>" << ring_coords(poly[h], plane)
      << "</coordinates></LinearRing></innerBoundaryIs>";
  o << "</Polygon>\n";
}

void line_style(std::ostringstream& o, std::string_view colour, double width) {
  o << "<LineStyle><color>" << colour << "</color><width>" << fmt::format("{:.1f}", width)
    << "</width></LineStyle>";
}

void poly_style(std::ostringstream& o, std::string_view colour) {
  o << "<PolyStyle><color>" << colour << "</color><fill>1</fill><outline>1</outline></PolyStyle>";
}

// Converts square metres to hectares: 12345 becomes "1.23".
std::string ha_text(double m2) {
  return fmt::format("{:.2f}", m2 / 10000.0);
}

}  // namespace

// KML colours run alpha, blue, green, red, so the pairs are reversed. With alpha "ff", "#0d9488"
// becomes "ff88940d". Anything but six hex digits turns into mid grey.
std::string _kml_color_from_hex(std::string_view hex, std::string_view alpha) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  std::string h(hex);
  const bool ok = h.size() == 6 && std::all_of(h.begin(), h.end(), [](unsigned char c) {
                    return std::isxdigit(c) != 0;
                  });
  if (!ok) h = "808080";
  return core::ascii_lower(std::string(alpha) + h.substr(4, 2) + h.substr(2, 2) + h.substr(0, 2));
}

// Merges events of one flight that share a trigger number and lie close together into their mean
// position, so one exposure saved as several photos counts as one point. Numbers are compared only
// within a flight, because different flights can use the same ones. Unsolved events are left out.
std::vector<P2> _dedup_stereo(const std::vector<KmlFlight>& flights, const LocalProjector& plane) {
  std::vector<P2> out;
  for (const auto& f : flights) {
    struct Group {
      P2 first, sum;
      int n = 0;
    };
    std::vector<Group> groups;
    std::map<int, std::vector<std::size_t>> by_seq;  // trigger number -> its groups
    std::vector<P2> loose;
    for (const auto& e : f.events) {
      if (!solved(e)) continue;
      const P2 p = plane.project(e.lat, e.lon);
      // Without a trigger number nothing links the event to another, so it is kept as a point of
      // its own.
      if (!e.seq) {
        loose.push_back(p);
        continue;
      }
      auto& mine = by_seq[*e.seq];
      Group* g = nullptr;
      for (std::size_t k : mine)
        if (std::hypot(groups[k].first.x - p.x, groups[k].first.y - p.y) <= kStereoMergeM) {
          g = &groups[k];
          break;
        }
      if (!g) {
        mine.push_back(groups.size());
        // The new group starts with a zero sum and count because the common line below adds the
        // current point. Adding it here as well would count it twice.
        groups.push_back({p, {0.0, 0.0}, 0});
        g = &groups.back();
      }
      g->sum.x += p.x, g->sum.y += p.y, ++g->n;
    }
    for (const auto& g : groups) out.push_back({g.sum.x / g.n, g.sum.y / g.n});
    out.insert(out.end(), loose.begin(), loose.end());
  }
  return out;
}

// Numbered events come first by number, then timed ones by time, then the rest in input order.
// Stable sorting keeps the input order for equal keys. The pointers refer into the given vector,
// which must outlive them unchanged.
std::vector<const KmlEvent*> _ordered_events(const std::vector<KmlEvent>& events) {
  std::vector<const KmlEvent*> with_seq, with_time, rest;
  for (const auto& e : events) {
    if (e.seq)
      with_seq.push_back(&e);
    else if (e.time_tow)
      with_time.push_back(&e);
    else
      rest.push_back(&e);
  }
  std::stable_sort(with_seq.begin(), with_seq.end(),
                   [](const KmlEvent* a, const KmlEvent* b) { return *a->seq < *b->seq; });
  std::stable_sort(with_time.begin(), with_time.end(), [](const KmlEvent* a, const KmlEvent* b) {
    return gps_seconds(*a) < gps_seconds(*b);
  });
  with_seq.insert(with_seq.end(), with_time.begin(), with_time.end());
  with_seq.insert(with_seq.end(), rest.begin(), rest.end());
  return with_seq;
}

// Footprints are matched to flights by index. One flight with events but no circles makes the
// whole set incomplete, since using it would leave that flight's ground out of the coverage.
// Flights without events do not matter.
bool _footprints_complete(const std::vector<KmlFlight>& flights,
                          const std::optional<KmlFootprints>& footprints) {
  if (!footprints) return false;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    if (flights[i].events.empty()) continue;
    if (i >= footprints->size() || (*footprints)[i].empty()) return false;
  }
  return true;
}

std::vector<Area> _position_cluster_areas(const std::vector<P2>& pts, const CheckFn& check) {
  const double spacing = pts.size() < 2 ? 1.0 : _median_nn_spacing(pts);
  // Points are grouped with a distance of twice the typical spacing, kept between 50 and 300 m. A
  // spacing of 40 m gives 80 m, while 10 m gives 20 and is raised to 50.
  const double threshold = std::clamp(2.0 * spacing, 50.0, 300.0);
  std::vector<Area> areas;
  for (const auto& members : _cluster_points(pts, threshold)) {
    if (check) check();
    std::vector<P2> cp;
    cp.reserve(members.size());
    for (std::size_t i : members) cp.push_back(pts[i]);
    Area area;
    // Fewer than three distinct places (one photo, a pair, repeats of one point) have no outline:
    // they get the fallback circle.
    std::vector<P2> distinct;
    for (const auto& q : cp) {
      // Three places are enough to decide that an outline is possible, so the search stops there
      // and stays cheap for large clusters. Points within a millimetre count as one place.
      if (distinct.size() == 3) break;
      if (std::none_of(distinct.begin(), distinct.end(),
                       [&](const P2& d) { return std::hypot(q.x - d.x, q.y - d.y) < 1e-3; }))
        distinct.push_back(q);
    }
    // Large clusters are thinned to one point per grid cell first: the outline digging is
    // quadratic in the number of points.
    std::optional<Ring> hull;
    if (distinct.size() == 3)
      hull =
          _concave_hull(_thin_points(cp, std::max(spacing, 0.5), kMaxHullPoints), threshold, check);
    // Prefers the concave outline and turns to the grid outline when there is none or it has fewer
    // than three vertices. If that also yields no polygon or no area, the fallback below takes
    // over.
    if (distinct.size() < 3)
      ;  // straight to the fallback below
    else if (hull && hull->size() >= 3)
      area.polygons = {Polygon{*hull}};
    else
      area.polygons = _grid_boundary_polygons(cp, std::max(spacing, 1.0), check);
    for (const auto& p : area.polygons) area.m2 += _polygon_area(p);
    if (area.polygons.empty() || area.m2 <= 0.0) {
      // With fewer than three places the repeats are left out, so the fallback gets each place
      // once. A cluster for which even this gives no polygon is dropped.
      area.polygons = _fallback_hull_polygon(distinct.size() < 3 ? distinct : cp, spacing);
      if (area.polygons.empty()) continue;
      area.m2 = 0.0;
      for (const auto& p : area.polygons) area.m2 += std::abs(_shoelace(p.front()));
    }
    areas.push_back(std::move(area));
  }
  return areas;
}

// Draws the circles on a grid, traces the border of the covered cells and simplifies it.
// Overlapping circles merge into one area this way, so shared ground is not summed twice.
std::vector<Area> _footprint_cluster_areas(const KmlFootprints& footprints,
                                           const LocalProjector& plane, const CheckFn& check) {
  struct C {
    P2 c;
    double r;
  };
  std::vector<C> circles;
  for (const auto& list : footprints)
    for (const auto& k : list)
      if (std::isfinite(k.radius_m)) circles.push_back({plane.project(k.lat, k.lon), k.radius_m});
  if (circles.empty()) return {};
  std::vector<double> radii;
  for (const auto& c : circles) radii.push_back(c.r);
  std::sort(radii.begin(), radii.end());
  // The cell is an eighth of the median radius, limited to 2 to 50 m: a radius of 40 m gives 5 m
  // cells.
  double cell = std::clamp(radii[radii.size() / 2] / 8.0, 2.0, 50.0);
  // Estimates the cells of each circle's bounding square and doubles the cell size until the sum
  // fits the limit. A 40 m circle on 5 m cells counts (80 / 5 + 2) squared, or 324. Overlaps count
  // repeatedly, just as they do in the list filled below.
  for (;;) {
    double cells = 0.0;
    for (const auto& c : circles)
      if (c.r > 0.0) cells += std::pow(2.0 * c.r / cell + 2.0, 2.0);
    if (cells <= MAX_FOOTPRINT_CELLS) break;
    cell *= 2.0;
  }
  // A 45-degree edge drawn in cells is a staircase about 0.71 cells deep, so this tolerance is
  // just enough to flatten it into a line.
  const double tolerance = 0.75 * cell;

  std::vector<std::pair<long long, long long>> occupied;
  std::size_t n = 0;
  for (const auto& c : circles) {
    if (check && ++n % 64 == 0) check();
    if (!(c.r > 0.0)) continue;
    // floor rounds down on the negative side as well. A plain cast would round towards zero, so -1
    // m on 5 m cells would land in column 0 instead of -1.
    const auto c0 = static_cast<long long>(std::floor((c.c.x - c.r) / cell));
    const auto c1 = static_cast<long long>(std::floor((c.c.x + c.r) / cell));
    const auto r0 = static_cast<long long>(std::floor((c.c.y - c.r) / cell));
    const auto r1 = static_cast<long long>(std::floor((c.c.y + c.r) / cell));
    for (long long col = c0; col <= c1; ++col)
      for (long long row = r0; row <= r1; ++row) {
        // A cell belongs to the circle when its centre does, hence the half-cell offset.
        const double dx = (static_cast<double>(col) + 0.5) * cell - c.c.x;
        const double dy = (static_cast<double>(row) + 0.5) * cell - c.c.y;
        if (dx * dx + dy * dy <= c.r * c.r) occupied.emplace_back(col, row);
      }
  }
  std::vector<Area> areas;
  for (auto& poly : _boundary_from_cells(occupied, cell, check)) {
    for (auto& ring : poly) ring = _douglas_peucker(ring, tolerance);
    const double a = _polygon_area(poly);
    if (a > 0.0) areas.push_back({{std::move(poly)}, a});
  }
  // Largest first, so the numbered sub-areas begin with the biggest one.
  std::stable_sort(areas.begin(), areas.end(),
                   [](const Area& a, const Area& b) { return a.m2 > b.m2; });
  return areas;
}

std::string _kml_document(const std::vector<KmlFlight>& flights, std::string_view project_name,
                          const i18n::Translator& t, const std::optional<KmlFootprints>& footprints,
                          const CheckFn& check) {
  // The plane sits on the mean solved position (all events when none is solved).
  double slat = 0.0, slon = 0.0, alat = 0.0, alon = 0.0;
  std::size_t ns = 0, na = 0;
  for (const auto& f : flights)
    for (const auto& e : f.events) {
      alat += e.lat, alon += e.lon, ++na;
      if (solved(e)) slat += e.lat, slon += e.lon, ++ns;
    }
  // The projection is centred near the survey to keep distances close to true. Without events
  // there is nothing to average, and the fixed origin avoids a division by zero.
  const LocalProjector plane = ns   ? LocalProjector(slat / ns, slon / ns)
                               : na ? LocalProjector(alat / na, alon / na)
                                    : LocalProjector(0.0, 0.0);
  // The same flag later selects the wording of the coverage texts, so the description matches the
  // method that was used.
  const bool fp = _footprints_complete(flights, footprints);
  const std::vector<Area> areas =
      fp ? _footprint_cluster_areas(*footprints, plane, check)
         : _position_cluster_areas(_dedup_stereo(flights, plane), check);
  double total = 0.0;
  for (const auto& a : areas) total += a.m2;
  const std::string ha = ha_text(total);
  const std::size_t n = areas.size();

  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o << "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n";
  o << "<Document>\n";
  o << "<name>" << _esc(t.tr("kml.doc_name", {{"name", std::string(project_name)}})) << "</name>\n";
  o << "<description>" << _esc(t.tr("kml.doc_desc")) << "</description>\n";

  o << "<Style id=\"areaOverall\">";
  line_style(o, kAreaLineOverall, 2.5);
  poly_style(o, kAreaFillOverall);
  o << "</Style>\n<Style id=\"areaSub\">";
  line_style(o, kAreaLineSub, 1.5);
  poly_style(o, kAreaFillSub);
  o << "</Style>\n";
  // Style ids carry the flight's index, also for flights that get no route, so the references
  // written further down always find their own style.
  for (std::size_t i = 0; i < flights.size(); ++i) {
    o << "<Style id=\"route" << i << "\">";
    line_style(o, _kml_color_from_hex(flights[i].color.empty() ? "#0d9488" : flights[i].color),
               3.0);
    o << "</Style>\n";
  }
  // These ids must cover the values status_of can return, since each camera refers to one of them.
  // The label scale of 0 hides the names on the map.
  for (std::string_view s : {"fixed", "float", "single", "none"}) {
    o << "<Style id=\"cam_" << s << "\"><IconStyle><color>" << _kml_color_from_hex(_status_color(s))
      << "</color><scale>0.55</scale>"
      << "<Icon><href>https://maps.google.com/mapfiles/kml/shapes/placemark_circle.png</href>"
      << "</Icon></IconStyle><LabelStyle><scale>0</scale></LabelStyle></Style>\n";
  }

  // Coverage.
  o << "<Folder><name>" << _esc(t.tr("kml.folder_coverage")) << "</name>\n";
  o << "<Placemark><name>"
    << _esc(t.tr(fp ? "kml.coverage_name_fp" : "kml.coverage_name", {{"ha", ha}})) << "</name>"
    << "<description>"
    << _esc(t.tr(fp ? "kml.coverage_desc_fp" : "kml.coverage_desc",
                 {{"ha", ha}, {"n", static_cast<long long>(n)}}))
    << "</description><styleUrl>#areaOverall</styleUrl>\n";
  // Without any area the placemark is still written, with a figure of 0.00 ha and no geometry.
  if (!areas.empty()) {
    o << "<MultiGeometry>\n";
    for (const auto& a : areas)
      for (const auto& p : a.polygons) write_polygon(o, p, plane);
    o << "</MultiGeometry>\n";
  }
  o << "</Placemark>\n";
  // A single area would only repeat the overall placemark, so sub-areas are listed from two
  // upwards.
  if (n > 1) {
    o << "<Folder><name>" << _esc(t.tr("kml.folder_subareas")) << "</name>\n";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string aha = ha_text(areas[i].m2);
      o << "<Placemark><name>"
        << _esc(t.tr("kml.subarea_name", {{"i", static_cast<long long>(i + 1)}, {"ha", aha}}))
        << "</name><description>" << _esc(t.tr("kml.subarea_desc", {{"ha", aha}}))
        << "</description><styleUrl>#areaSub</styleUrl>\n";
      const bool multi = areas[i].polygons.size() > 1;
      if (multi) o << "<MultiGeometry>\n";
      for (const auto& p : areas[i].polygons) write_polygon(o, p, plane);
      if (multi) o << "</MultiGeometry>\n";
      o << "</Placemark>\n";
    }
    o << "</Folder>\n";
  }
  o << "</Folder>\n";

  // Routes.
  o << "<Folder><name>" << _esc(t.tr("kml.folder_routes")) << "</name>\n";
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const auto& f = flights[i];
    // A line needs at least two points.
    if (f.events.size() < 2) continue;
    const std::string name = f.name.empty() ? "Uçuş" : f.name;
    std::string line;
    for (const KmlEvent* e : _ordered_events(f.events)) {
      if (!line.empty()) line += ' ';
      line += coord(e->lon, e->lat);
    }
    o << "<Placemark><name>" << _esc(name) << "</name><description>"
      << t.tr("kml.route_desc", {{"name", _esc(name)}}) << "</description><styleUrl>#route" << i
      << "</styleUrl><LineString><altitudeMode>clampToGround</altitudeMode><coordinates>" << line
      << "</coordinates></LineString></Placemark>\n";
  }
  o << "</Folder>\n";

  // Cameras, hidden by default.
  o << "<Folder><name>" << _esc(t.tr("kml.folder_cameras"))
    << "</name><visibility>0</visibility>\n";
  for (const auto& f : flights)
    for (const auto& e : f.events) {
      const std::string st = status_of(e);
      const std::string name = e.seq ? f.name + " #" + std::to_string(*e.seq) : f.name;
      // The description is put together from raw text and escaped once where it is written;
      // escaping the pieces here too would show the entities to the reader.
      std::string desc = t.tr("kml.camera_status", {{"status", t.tr("kml.status_" + st)}}) + "\n" +
                         t.tr("kml.camera_lat", {{"lat", fmt::format("{:.7f}", e.lat)}}) + "\n" +
                         t.tr("kml.camera_lon", {{"lon", fmt::format("{:.7f}", e.lon)}});
      if (e.height_ell)
        desc += "\n" + t.tr("kml.camera_height", {{"h", fmt::format("{:.2f}", *e.height_ell)}});
      o << "<Placemark><name>" << _esc(name) << "</name><description>" << _esc(desc)
        << "</description><styleUrl>#cam_" << st
        << "</styleUrl><Point><altitudeMode>clampToGround</altitudeMode><coordinates>"
        << coord(e.lon, e.lat) << "</coordinates></Point></Placemark>\n";
    }
  o << "</Folder>\n";
  o << "\n</Document>\n</kml>\n";
  return o.str();
}

// Creates the folder if needed, composes the document and returns what the atomic write returns. A
// blank project name becomes "Survey". Only the file name has its separators replaced, so "a/b" is
// stored as "a_b_kapsama.kml" while the document title keeps the slash.
fs::path build_kml(const std::vector<KmlFlight>& flights, const fs::path& out_dir,
                   std::string_view project_name, const i18n::Translator* translator,
                   const std::optional<KmlFootprints>& footprints, const CheckFn& check) {
  std::string name(core::trim(project_name));
  if (name.empty()) name = "Survey";
  // The name becomes part of a file name: it never reaches another folder.
  std::string file = name;
  std::replace(file.begin(), file.end(), '/', '_');
  std::replace(file.begin(), file.end(), '\\', '_');
  fs::create_directories(out_dir);
  // Declared outside the condition so that the default translator lives until the document has
  // been composed.
  std::optional<i18n::Translator> own;
  if (!translator) translator = &own.emplace("tr");
  // The whole text exists before any file is written, so an exception while composing it leaves no
  // partial document behind.
  const std::string text = _kml_document(flights, name, *translator, footprints, check);
  return core::write_file_atomic(core::unique_path(out_dir / (file + "_kapsama.kml")), text);
}

}  // namespace corvane::report
