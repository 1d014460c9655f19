// The coverage map document: well-formed KML 2.2 read back with a real XML parser, for ordinary
// and degenerate flights, both coverage paths, names that need escaping, free file names.
#include "report/kml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/error.h"
#include "i18n/translator.h"
#include "support/kml_check.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;

// Builds small synthetic flights in metres around one reference point, renders them to KML in
// memory and checks the parsed result. Most tests pass through the same three helpers: one lays
// out a photo grid, one renders and parses, one picks the main coverage placemark. Others call the
// colour, merging, ordering and completeness functions directly, and the last test writes real
// files into a temporary folder. Expected areas and distances follow from the metre offsets, so
// changing the grid spacing or strip counts also changes the numbers asserted further down.
constexpr double LAT0 = 39.90, LON0 = 32.85;

// A block of photos around (north, east) metres from the reference point, 10 m apart.
KmlFlight block(std::string name, double north = 0.0, double east = 0.0, int strips = 5,
                int per_strip = 12, std::string status = "fixed") {
  const LocalProjector plane(LAT0, LON0);
  KmlFlight f{std::move(name), "#2563eb", {}};
  int seq = 1;
  for (int s = 0; s < strips; ++s)
    for (int k = 0; k < per_strip; ++k) {
      // The projector takes east before north and returns longitude before latitude, while
      // KmlEvent takes latitude first. With the defaults, 12 photos at 10 m and 5 strips at 25 m
      // span 110 m by 100 m.
      const auto [lon, lat] = plane.unproject(east + k * 10.0, north + s * 25.0);
      // Braced initialisers run left to right, so seq is already incremented when the time is
      // computed: the first photo gets number 1 and time 102.0.
      KmlEvent e{lat, lon, status, seq++, 100.0 + seq, 2300, 150.0};
      f.events.push_back(e);
    }
  return f;
}

// Leaving fp empty selects the coverage estimated from photo positions; passing circles asks for
// the footprint path.
test::KmlDoc doc_of(const std::vector<KmlFlight>& flights, std::string_view lang = "en",
                    const std::optional<KmlFootprints>& fp = std::nullopt,
                    std::string_view project = "Proje") {
  const i18n::Translator t(lang);
  return test::parse_kml(_kml_document(flights, project, t, fp));
}

// Placemarks of the coverage folder's main placemark.
const test::KmlPlacemark& coverage(const test::KmlDoc& d) {
  // A static empty placemark gives the returned reference something to bind to when the folder is
  // missing or empty. Otherwise the reference points into d, which must outlive its use.
  static const test::KmlPlacemark none;
  // The folder is looked up by its English title, so this helper only suits documents rendered
  // with lang "en". The title stays the same on the footprint path, where only the placemark's
  // name changes.
  const auto* f = d.folder("Coverage Area (approx.)");
  return f && !f->placemarks.empty() ? f->placemarks.front() : none;
}

TEST(Kml, ColoursFromHex) {
  // KML orders colour bytes as alpha, blue, green, red, so 05 96 69 comes back as 69 96 05 behind
  // an opaque ff.
  EXPECT_EQ(_kml_color_from_hex("#059669"), "ff699605");
  EXPECT_EQ(_kml_color_from_hex("ABCDEF", "59"), "59efcdab");
  EXPECT_EQ(_kml_color_from_hex("abc"), "ff808080");
  EXPECT_EQ(_kml_color_from_hex("#zzzzzz"), "ff808080");
}

TEST(Kml, OneCompactFlightIsOneAreaWithRouteAndCameras) {
  const auto d = doc_of({block("Flight1")});
  ASSERT_TRUE(d.parsed);
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_EQ(d.name, "Proje — Coverage");
  const auto& c = coverage(d);
  EXPECT_EQ(c.style, "areaOverall");
  EXPECT_EQ(c.polygons, 1u);
  EXPECT_EQ(d.folder("Sub-Areas"), nullptr);
  // 110 m x 100 m of photo centres: the outline encloses about that.
  const double ha = std::stod(c.name.substr(c.name.find("— ") + 4));
  // The dash takes three bytes in UTF-8 and the space one, hence the offset of 4 to reach the
  // number; stod then stops at the unit. The grid's 11000 square metres are 1.1 ha.
  EXPECT_NEAR(ha, 1.1, 0.15);
  const auto* routes = d.folder("Flight Routes (meta)");
  ASSERT_NE(routes, nullptr);
  ASSERT_EQ(routes->placemarks.size(), 1u);
  EXPECT_EQ(routes->placemarks[0].coordinates, 60u);
  EXPECT_EQ(d.line_colors.at("route0"), "ffeb6325");
  const auto* cams = d.folder("Camera Positions");
  ASSERT_NE(cams, nullptr);
  EXPECT_EQ(cams->visibility, "0");
  ASSERT_EQ(cams->placemarks.size(), 60u);
  EXPECT_EQ(cams->placemarks[0].name, "Flight1 #1");
  EXPECT_EQ(cams->placemarks[0].style, "cam_fixed");
  EXPECT_NE(cams->placemarks[0].description.find("Ellipsoidal height: 150.00 m"),
            std::string::npos);
}

TEST(Kml, SameNamedFlightsFarApartAreTwoAreasAndTwoRoutes) {
  // Two added folders that both hold "Flight1", 5 km apart.
  const auto d = doc_of({block("Flight1"), block("Flight1", 5000.0, 0.0)});
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(coverage(d).polygons, 2u);
  const auto* sub = d.folder("Sub-Areas");
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->placemarks.size(), 2u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the area figure free.
  EXPECT_EQ(sub->placemarks[0].name.rfind("Area 1 — ", 0), 0u);
  EXPECT_EQ(sub->placemarks[1].name.rfind("Area 2 — ", 0), 0u);
  EXPECT_EQ(sub->placemarks[0].style, "areaSub");
  EXPECT_EQ(d.folder("Flight Routes (meta)")->placemarks.size(), 2u);
  // Route styles are numbered by the flight's place in the list, so two flights sharing a name
  // still get separate styles.
  EXPECT_EQ(d.folder("Flight Routes (meta)")->placemarks[1].style, "route1");
}

TEST(Kml, TriggerNumbersMergeOnlyForExposuresOfOnePhoto) {
  const LocalProjector plane(LAT0, LON0);
  auto at = [&](double e, double n, int seq) {
    const auto [lon, lat] = plane.unproject(e, n);
    return KmlEvent{lat, lon, "fixed", seq, {}, 0, {}};
  };
  // One flight: a stereo pair (5 cm), and a second mark file restarting at 1 300 m away.
  KmlFlight f{"F", "", {at(0, 0, 1), at(0.05, 0, 1), at(300, 0, 1), at(10, 0, 2)}};
  // Another flight whose first trigger sits on the first flight's: never merged across flights.
  KmlFlight g{"G", "", {at(0, 0.5, 1)}};
  const auto pts = _dedup_stereo({f, g}, plane);
  ASSERT_EQ(pts.size(), 4u);
  // The stereo pair at 0 and 0.05 m becomes one point at their mean, 0.025 m, which leaves four
  // points from five events.
  EXPECT_NEAR(pts[0].x, 0.025, 1e-6);
  EXPECT_NEAR(pts[1].x, 300.0, 1e-6);
  EXPECT_NEAR(pts[2].x, 10.0, 1e-6);
  EXPECT_NEAR(pts[3].y, 0.5, 1e-6);
}

TEST(Kml, RouteOrderFollowsNumbersThenFullTime) {
  std::vector<KmlEvent> ev(4);
  // A GPS week has 604800 seconds, so this event is 10 s before the rollover and the next one 15 s
  // later. Sorting by time of week alone would swap them.
  ev[0].time_tow = 604790.0, ev[0].week = 2300;
  ev[1].time_tow = 5.0, ev[1].week = 2301;  // after the week boundary
  ev[2].seq = 7;
  ev[3].seq = 3;
  const auto o = _ordered_events(ev);
  // The results are pointers into ev, so ev must stay alive and unresized while they are compared.
  EXPECT_EQ(o[0], &ev[3]);
  EXPECT_EQ(o[1], &ev[2]);
  EXPECT_EQ(o[2], &ev[0]);
  EXPECT_EQ(o[3], &ev[1]);
}

TEST(Kml, DegenerateFlightsStillGiveAValidFile) {
  const LocalProjector plane(LAT0, LON0);
  auto one = [&](double e, double n, std::string st = "fixed") {
    const auto [lon, lat] = plane.unproject(e, n);
    return KmlEvent{lat, lon, std::move(st), {}, {}, 0, {}};
  };
  struct Case {
    const char* what;
    std::vector<KmlFlight> flights;
    std::size_t polygons;
  };
  // One photo, two photos or twelve at the same spot span no area by themselves, yet each must
  // still yield a polygon. Flights with no solved photo yield none.
  const std::vector<Case> cases = {
      {"one photo", {{"A", "", {one(0, 0)}}}, 1},
      {"two photos", {{"A", "", {one(0, 0), one(30, 0)}}}, 1},
      {"all at one point", {{"A", "", std::vector<KmlEvent>(12, one(5, 5))}}, 1},
      {"a flight without events", {{"A", "", {}}, block("B")}, 1},
      {"nothing solved", {block("A", 0, 0, 2, 5, "none")}, 0},
      {"no flights", {}, 0},
      {"a name to escape", {{"<&\"Uçuş_ğüşıöç>", "abc", {one(0, 0), one(10, 0), one(0, 10)}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = doc_of(c.flights, "en", std::nullopt, "<&\"Şantiye>");
    ASSERT_TRUE(d.parsed);
    EXPECT_TRUE(d.errors.empty()) << d.errors.front();
    EXPECT_EQ(d.name, "<&\"Şantiye> — Coverage");
    EXPECT_EQ(coverage(d).polygons, c.polygons);
    if (c.polygons == 0) {
      // Without polygons the main placemark is still written, with a zero area in its name.
      EXPECT_NE(coverage(d).name.find("— 0.00 ha"), std::string::npos);
    }
  }
  // The escaped flight name comes back whole; an unusable colour is grey.
  const auto d = doc_of(cases.back().flights);
  // Relies on the case with the special characters staying last in the list.
  EXPECT_EQ(d.folder("Flight Routes (meta)")->placemarks[0].name, "<&\"Uçuş_ğüşıöç>");
  EXPECT_EQ(d.line_colors.at("route0"), "ff808080");
}

TEST(Kml, FootprintsGiveTheEstimatedOrthomosaicArea) {
  const LocalProjector plane(LAT0, LON0);
  const auto [lon, lat] = plane.unproject(0, 0);
  const auto [lon2, lat2] = plane.unproject(2000, 0);
  // The outer list runs parallel to the flights; each circle is latitude, longitude and radius in
  // metres.
  const KmlFootprints fp = {{{lat, lon, 50.0}}, {{lat2, lon2, 30.0}}};
  KmlFlight a{"A", "", {{lat, lon, "fixed", 1, {}, 0, {}}}};
  KmlFlight b{"B", "", {{lat2, lon2, "fixed", 1, {}, 0, {}}}};
  const auto d = doc_of({a, b}, "en", fp);
  EXPECT_TRUE(d.errors.empty());
  const auto& c = coverage(d);
  EXPECT_EQ(c.name.rfind("Estimated Orthomosaic Coverage — ", 0), 0u);
  // The circles lie 2 km apart and cannot overlap, so their areas simply add up: pi times (2500 +
  // 900) square metres is about 1.07 ha.
  const double ha = std::stod(c.name.substr(c.name.find("— ") + 4));
  // The raster of cells a sixteenth of the median diameter wide: within a tenth of the circles.
  EXPECT_NEAR(ha, std::numbers::pi * (50.0 * 50.0 + 30.0 * 30.0) / 10000.0, 0.1);
  const auto* sub = d.folder("Sub-Areas");
  ASSERT_NE(sub, nullptr);  // largest first
  ASSERT_EQ(sub->placemarks.size(), 2u);
  const auto ha_of = [](const std::string& n) { return std::stod(n.substr(n.find("— ") + 4)); };
  EXPECT_GT(ha_of(sub->placemarks[0].name), ha_of(sub->placemarks[1].name));

  // A flight with events but no circles: the position path for everyone.
  const KmlFootprints partial = {{{lat, lon, 50.0}}, {}};
  EXPECT_EQ(coverage(doc_of({a, b}, "en", partial)).name.rfind("Coverage Area (approx.) — ", 0),
            0u);
  // Flight b has an event but no circle, which makes the set incomplete. A flight without events
  // needs no circles, even when the footprint list is shorter than the flight list.
  EXPECT_FALSE(_footprints_complete({a, b}, partial));
  EXPECT_TRUE(
      _footprints_complete({a, KmlFlight{"empty", "", {}}}, KmlFootprints{{{lat, lon, 5.0}}}));
}

TEST(Kml, FilesGetFreeNamesAndErrorsReachTheCaller) {
  test::TempDir tmp;
  const auto flights = std::vector<KmlFlight>{block("A")};
  // A blank project name falls back to "Survey". The next call, with an empty name, arrives at the
  // same file name and must get a numbered one instead of overwriting.
  EXPECT_EQ(build_kml(flights, tmp / "out", "   ").filename(), "Survey_kapsama.kml");
  EXPECT_EQ(build_kml(flights, tmp / "out", "").filename(), "Survey_kapsama_2.kml");
  // Turkish without a translator; the name cannot reach another folder.
  const fs::path p = build_kml(flights, tmp / "out", "../Saha");
  EXPECT_EQ(p.parent_path(), tmp / "out");
  const auto d = test::parse_kml(test::read_file(p));
  EXPECT_TRUE(d.errors.empty());
  EXPECT_NE(d.folder("Kamera Konumları"), nullptr);

  // An ordinary file stands where a parent folder is needed, so the output folder cannot be
  // created.
  test::write_file(tmp / "file", "x");
  EXPECT_ANY_THROW(build_kml(flights, tmp / "file" / "sub", "P"));
  // A local type with no base class shows that whatever the callback throws reaches the caller
  // unchanged, not wrapped or swallowed.
  struct Stop {};
  EXPECT_THROW(build_kml(flights, tmp / "out2", "P", nullptr, std::nullopt, [] { throw Stop(); }),
               Stop);
  // A stopped build must leave nothing under the final name, where it could pass for a finished
  // map.
  EXPECT_FALSE(fs::exists(tmp / "out2" / "P_kapsama.kml"));
}

}  // namespace
}  // namespace corvane::report
