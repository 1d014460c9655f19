// The processing report read back with an HTML parser: section order and texts in both
// languages, figures, escaping, self-containedness, the optional sections and the assessment.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "core/crs.h"
#include "core/format.h"
#include "core/frames.h"
#include "i18n/translator.h"
#include "ppk/accuracy.h"
#include "report/charts.h"
#include "report/report.h"
#include "support/html_check.h"
#include "support/test_support.h"

namespace corvane::report {
namespace {

namespace fs = std::filesystem;
using core::Vec3;

// Renders reports from made-up flights and checks what a reader would see. flight and inputs build
// a default job around this one base position, a test alters its own copies, and render_report's
// HTML is parsed back into headings, tables and plain text. Decoded text serves for wording and
// figures, the raw HTML for colours, classes and escaping. The assessment tests skip the page and
// call _interpretations directly, handing it the epoch counts separately from the flights. Much of
// the expected wording comes from the same translator as the report, with literals where the
// wording itself is under test.
const Vec3 kBase = core::geodetic_to_ecef(39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD, 900.0);

// A flight of `n` one-second epochs with one trigger per epoch; status k % 5 of the pattern.
FlightReport flight(const std::string& name, int n, double t0 = 30000.0, bool diagnostics = true) {
  FlightReport f;
  f.name = name;
  f.color = "#14b8a6";
  f.base_ecef = kBase;
  f.base_file = "BASE.obs";
  f.base_path = "/data/day1/BASE.obs";
  f.base_marker_name = "ANKR";
  f.base_receiver = "SEPT POLARX5";
  f.base_antenna = "SEPCHOKE_B3E6";
  // Three fixed, one float and one single in every five epochs: an `n` that is a multiple of five
  // gives exactly 60, 20 and 20 per cent, and the shares expected in the tests rest on that.
  const ppk::SolutionStatus st[] = {ppk::FIXED, ppk::FIXED, ppk::FIXED, ppk::FLOAT, ppk::SINGLE};
  // Statuses that do not occur get a zero entry too, so code that walks the map, as the headline
  // test does, meets all of them.
  for (const auto s : ppk::ALL_STATUSES) f.counts[std::string(ppk::status_name(s))] = 0;
  for (int k = 0; k < n; ++k) {
    ppk::SolutionEpoch s;
    s.time = core::GPSTime(2400, t0 + k);
    s.status = st[k % 5];
    // The offset is added along the earth-centred axes, not east, north and up, so 120.0 here is
    // not a height above the base.
    s.position = kBase + Vec3(100.0 + k, 50.0, 120.0);
    s.pdop = 1.6;
    f.counts[std::string(ppk::status_name(s.status))] += 1;
    f.solutions.push_back(s);
    ppk::EventSolution e;
    // Sequence numbers start at 1 while the status pattern runs on k from 0: trigger 4 is the
    // first float one.
    e.seq = k + 1;
    e.week = 2400;
    e.time_tow = t0 + k;
    // A step of 1e-4 degrees is about 11 m northwards, so ten triggers stretch over 100 m; the
    // preview test depends on that length. The longitude starts again after seven triggers.
    e.lat = 39.9 + 1e-4 * k;
    e.lon = 32.8 + 1e-4 * (k % 7);
    e.height_ell = 1020.0 + 0.5 * k;
    e.status = s.status;
    // In metres: the report shows these as 2.0 and 3.0 cm.
    e.sigma_h = 0.02;
    e.sigma_v = 0.03;
    f.events.push_back(e);
  }
  f.mean_pdop = 1.6;
  // n epochs enclose n - 1 intervals. For n = 30 that is 29/60 = 0.48 min, shown as 0.5.
  f.airborne_min = (n - 1) / 60.0;
  f.logging_min = n / 60.0;
  f.baseline_m = 1234.0;
  f.mean_agl = 120.0;
  if (diagnostics) {
    Diagnostics d;
    // operator[] creates an empty series for each system of kSysOrder; only G and E are filled
    // below, with 12 satellites each to make the 24 of the total.
    for (char sys : kSysOrder) d.nsat_by_sys[sys];
    for (int k = 0; k < n; ++k) {
      d.t_rel.push_back(k / 60.0);
      d.nsat_total.push_back(24);
      d.nsat_by_sys['G'].push_back(12);
      d.nsat_by_sys['E'].push_back(12);
      d.snr_mean.push_back(44.0);
      d.snr_min.push_back(30.0);
      d.pdop.push_back(1.6);
      d.hdop.push_back(0.9);
      d.vdop.push_back(1.3);
      // Three epochs in five hold 8.0, so the median is 8.0, well above the threshold of 3.0, and
      // a default flight gives no cause for ratio advice.
      d.ratio.push_back(k % 5 < 3 ? 8.0 : 1.5);
      d.sigma_h.push_back(2.0);
      d.status.push_back(std::string(ppk::status_name(st[k % 5])));
    }
    // One satellite per system in use. The assessment tests look these two up by name to weaken
    // the signal of one and give the other slips.
    for (const char* sat : {"G05", "E11"}) {
      SatStat s;
      s.sat = sat;
      s.epochs = n;
      // Strength is kept as sum and count; 44.0 * n over n samples gives a mean of 44.
      s.snr_sum = 44.0 * n;
      s.snr_n = n;
      s.el_max = 61.0;
      s.samples.push_back({61.0, 120.0, 44.0});
      d.sats[sat] = s;
    }
    d.used_systems = {'G', 'E'};
    d.mean_snr_overall = 44.0;
    d.duration_min = n / 60.0;
    d.completeness_pct = 99.5;
    d.interval_s = 1.0;
    f.diagnostics = d;
  }
  return f;
}

// The project name and the second skipped photo carry markup characters, so a render with these
// defaults exercises escaping even where a test is about something else.
ReportInputs inputs() {
  ReportInputs in;
  in.project_name = "Ankara <Kuzey> & Co";
  in.engine.systems = "GE";
  in.engine.elevation_mask_deg = 15.0;
  in.engine.ratio_threshold = 3.0;
  in.tagged_count = 57;
  in.culled_count = 3;
  in.skipped = {{"DJI_0001.JPG", photos::SkipReason::Unmatched},
                {"DJI_<0002>.JPG", photos::SkipReason::TagFailed}};
  // Shown as 2 min 5 s: the fraction of a second is dropped.
  in.duration_s = 125.4;
  return in;
}

// The headings in page order, with the number of flights and of skipped photos in their titles.
// LiDAR falls between the photo table and the durations, and skipped photos close the page.
// Warnings and the preview have headings of their own that are not listed here, so this fits only
// jobs without them.
std::vector<std::string> expected_h2(const i18n::Translator& t, std::size_t flights, bool lidar,
                                     bool skipped, std::size_t n_skipped) {
  std::vector<std::string> h = {t.tr("rep.solution_quality"),
                                t.tr("rep.interpret_title"),
                                t.tr("rep.gnss_quality"),
                                t.tr("rep.env_title"),
                                t.tr("rep.algo_title"),
                                t.tr("rep.pass_gap_section"),
                                fmt::format("{} ({})", t.tr("rep.flights_title"), flights),
                                t.tr("rep.photo_table_title")};
  if (lidar) h.push_back(t.tr("rep.lidar_title"));
  for (const char* k : {"rep.duration_title", "rep.route_map", "rep.base_info", "rep.summary"})
    h.push_back(t.tr(k));
  if (skipped) h.push_back(fmt::format("{} ({})", t.tr("rep.skipped_photos"), n_skipped));
  return h;
}

// A failed ASSERT leaves only this helper, and the calling test goes on. The front() calls are
// evaluated only when their check fails, that is, when the list has an entry.
void expect_valid_and_closed(const test::HtmlDoc& doc) {
  ASSERT_TRUE(doc.parsed);
  EXPECT_TRUE(doc.errors.empty()) << doc.errors.front();
  EXPECT_TRUE(doc.outside.empty()) << doc.outside.front();
}

TEST(Report, SectionsInOrderInBothLanguagesWithTurkishLettersIntact) {
  // 30 and 25 epochs are both multiples of five, so each flight and the whole job stand at 60 per
  // cent fixed: 18 + 15 = 33 of 55.
  const std::vector<FlightReport> flights = {flight("UÇUŞ-1 Şişli", 30), flight("F2", 25, 40000)};
  for (const std::string lang : {"tr", "en"}) {
    SCOPED_TRACE(lang);
    const i18n::Translator t(lang);
    const auto doc = test::parse_html(render_report(flights, inputs(), t));
    expect_valid_and_closed(doc);
    EXPECT_EQ(doc.lang, lang);
    EXPECT_EQ(doc.h2, expected_h2(t, 2, false, true, 2));
    // The parser decoded the UTF-8 back to the same letters.
    EXPECT_NE(doc.text.find("UÇUŞ-1 Şişli"), std::string::npos);
    EXPECT_NE(doc.text.find(t.tr("rep.subtitle")), std::string::npos);
    // Units and the satellite note follow the report's language; the note names the systems in
    // the data.
    const bool tr = lang == std::string("tr");
    EXPECT_NE(doc.text.find(tr ? "2 dk 5 sn" : "2 min 5 s"), std::string::npos);
    EXPECT_NE(doc.text.find(tr ? "Ortalama 24 uydu (GPS + Galileo)."
                               : "On average 24 satellites (GPS + Galileo)."),
              std::string::npos);
    if (!tr) EXPECT_EQ(doc.text.find("Ortalama"), std::string::npos);
    // One per cent style per language: Turkish "%60", English "60%", in the figures and charts.
    for (const std::string_view shown :
         tr ? std::vector<std::string_view>{"%60.0Sabit (Fixed)", "● UÇUŞ-1 Şişli%60"}
            : std::vector<std::string_view>{"60.0%Fixed", "● UÇUŞ-1 Şişli60%"})
      EXPECT_NE(doc.text.find(shown), std::string::npos) << shown;
  }
  // The headings above are compared with the translator's own output and would agree with a
  // damaged catalogue too; one literal pins the real letters.
  EXPECT_EQ(i18n::Translator("tr").tr("rep.summary"), "İşlem Özeti");
}

// The base table in the chosen system, with its axes in its own order (PROJ's cs2cs gives
// E 482903.177 N 4416677.434 in UTM 36N, and the northing first, as X, in TUREF / TM33).
TEST(Report, BasesInTheChosenCoordinateSystem) {
  const i18n::Translator t("en");
  // `first` and `second` are the two lines of the coordinate cell, in the axis order of the
  // system.
  struct Case {
    const char* code;
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{"EPSG:32636", "E 482903.177 m", "N 4416677.434 m"},
                        Case{"EPSG:5256", "X 4423330.867 m", "Y 226315.991 m"}}) {
    ReportInputs in = inputs();
    auto crs = core::open_crs(c.code);
    ASSERT_TRUE(crs) << c.code;
    in.crs = *crs;
    const std::vector<FlightReport> flights = {flight("A", 10)};
    const auto doc = test::parse_html(render_report(flights, in, t));
    const auto rows = doc.table_after(t.tr("rep.base_info"));
    // Fatal, because the next lines index the heading row and the first base row.
    ASSERT_GE(rows.size(), 2u) << c.code;
    // The name of the chosen system is the heading of the coordinate column.
    EXPECT_EQ(rows[0][1], (*crs)->info().name);
    // The cell's two lines come back from the parser run together, hence the join without a
    // separator.
    EXPECT_EQ(rows[1][1], std::string(c.first) + c.second) << c.code;
  }
}

TEST(Report, FiguresEqualTheFlights) {
  const i18n::Translator t("en");
  // Together 18 + 12 = 30 fixed, 6 + 4 = 10 float and 10 single; the third flight adds nothing to
  // the sums but must still get its row.
  auto a = flight("A", 30);
  auto b = flight("B", 20, 40000);
  // A flight whose rover file held a header and no epochs: nothing to share, never "nan%".
  FlightReport empty;
  empty.name = "EMPTY";
  empty.color = "#0ea5e9";
  const std::vector<FlightReport> flights = {a, b, empty};
  const auto doc = test::parse_html(render_report(flights, inputs(), t));
  expect_valid_and_closed(doc);
  EXPECT_EQ(doc.text.find("nan"), std::string::npos);

  // 50 epochs: 30 fixed, 10 float, 10 single.
  EXPECT_NE(doc.text.find("60.0%Fixed — 30"), std::string::npos);
  EXPECT_NE(doc.text.find("20.0%Float — 10"), std::string::npos);
  EXPECT_NE(doc.text.find("20.0%Single — 10"), std::string::npos);
  // The solution's own predicted accuracy, named as such (no reference was compared).
  EXPECT_NE(doc.text.find("2.0 cmPredicted horizontal accuracy (1σ)"), std::string::npos);
  EXPECT_NE(doc.text.find("3.0 cmPredicted vertical accuracy (1σ)"), std::string::npos);
  EXPECT_EQ(doc.text.find("RMSE"), std::string::npos);

  const auto rows = doc.table_after(t.tr("rep.flights_title"));
  // The heading row and three flights.
  ASSERT_EQ(rows.size(), 4u);
  // 18 of 30 epochs make 60%, and 1234 m reads 1.23 km. The space before the name is part of the
  // cell's text.
  EXPECT_EQ(rows[1], (std::vector<std::string>{" A", "30", "0.5 min", "120 m", "1.23 km", "60%",
                                               "1.6", "ANKR"}));
  EXPECT_EQ(rows[2][1], "20");
  // Figures that need epochs or a base turn into dashes, while counts and lengths stay at zero.
  EXPECT_EQ(rows[3],
            (std::vector<std::string>{" EMPTY", "0", "0.0 min", "—", "0.00 km", "—", "—", "—"}));

  // The table is compared as a whole, so a row added, dropped or moved in the report has to be
  // changed here as well. The tagged and culled numbers come from inputs(), not from the flights.
  const auto summary = doc.table_after(t.tr("rep.summary"));
  const std::vector<std::vector<std::string>> want = {
      {"Software", "Corvane v1.2"},
      {"Processing time", "2 min 5 s"},
      {"Constellations", "GPS + Galileo"},
      {"Elevation mask", "15°"},
      {"Ratio-test threshold", "3.0"},
      {"Vertical datum", "No geoid — heights are ellipsoidal (WGS 84)."},
      {"Coordinate system (position files)", "WGS 84 latitude/longitude (EPSG:4326)"},
      {"Heights in the files",
       "ellipsoidal (no geoid chosen): tell the importing tool they are ellipsoidal heights"},
      {"Antenna calibrations", "Not applied — no ANTEX file (pass one with --antex FILE)."},
      {"Mean PDOP", "1.6 (excellent geometry)"},
      {"Tagged photos", "57"},
      {"Culled (blurred) — tagged anyway", "3"}};
  EXPECT_EQ(summary, want);

  const auto skipped = doc.table_after(t.tr("rep.skipped_photos"));
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[1], (std::vector<std::string>{"DJI_0001.JPG", t.tr("photo.unmatched")}));
  // The name comes back with its angle brackets, which shows that it was written as text and not
  // as a tag.
  EXPECT_EQ(skipped[2], (std::vector<std::string>{"DJI_<0002>.JPG", "tagging failed"}));
}

// The engine accepts every system; the file held GPS only: the report names GPS only, and the
// satellite note measures 8 satellites against a GPS sky.
// The headline counts photos, every photo given, and takes the colour of the worst of the job;
// accuracy figures come from positions at survey accuracy only.
TEST(Report, HeadlineFromPhotosNotEpochs) {
  const i18n::Translator t("en");
  // Puts triggers, solutions and counts on one status together, so that the parts of the flight do
  // not contradict each other. All 30 photos get a copy, and the program's own accuracy rule
  // decides whether they count as coarse: none for fixed at 1.0 / 1.5 cm, all 30 for single at 2.5
  // m.
  const auto all = [](ppk::SolutionStatus st, double sigma) {
    FlightReport f = flight("A", 30);
    for (auto& e : f.events) {
      e.status = st;
      e.sigma_h = sigma;
      e.sigma_v = 1.5 * sigma;
    }
    for (auto& s : f.solutions) s.status = st;
    for (auto& [k, v] : f.counts) v = k == ppk::status_name(st) ? 30 : 0;
    f.photos_total = 30;
    f.photos_tagged = 30;
    f.photos_coarse = ppk::at_survey_accuracy(st, sigma, 1.5 * sigma) ? 0 : 30;
    return f;
  };
  struct Case {
    std::string label;
    FlightReport flight;
    // Photos of the job that belong to no flight in the report; they raise the headline's total,
    // as in 30 of 30 + 35 = 65.
    std::size_t left_out = 0;
    std::string headline, colour;
    std::vector<std::string> present, absent;
  };
  // All 30 epochs remain fixed while only 8 of 55 photos have a copy: a headline drawn from epochs
  // would read 100 per cent here.
  FlightReport few = all(ppk::FIXED, 0.01);
  few.photos_total = 55;
  few.photos_tagged = 8;
  // Green needs all photos at survey accuracy. Photos without a copy turn the card red, and copies
  // that exist but are all coarse turn it amber. The absent texts include the coarse sigmas in
  // centimetres, such as 2.5 m as 250.0, which must not pass as accuracy figures.
  const std::vector<Case> cases = {
      {"every photo fixed",
       all(ppk::FIXED, 0.01),
       0,
       "30 of 30 photos at survey accuracy",
       "#059669",
       {"copies are ready for mapping", "1.0 / 1.5 cm"},
       {}},
      {"8 of 55 photos tagged",
       few,
       0,
       "8 of 55 photos at survey accuracy",
       "#dc2626",
       {"8 / 55"},
       {"copies are ready for mapping", "centimetre level", "100.0%Fixed photos"}},
      {"a flight left out",
       all(ppk::FIXED, 0.01),
       35,
       "30 of 65 photos at survey accuracy",
       "#dc2626",
       {"30 / 65"},
       {"copies are ready for mapping"}},
      {"only single-point positions",
       all(ppk::SINGLE, 2.5),
       0,
       "0 of 30 photos at survey accuracy",
       "#d97706",
       {"No position at survey accuracy"},
       {"copies are ready for mapping", "centimetre level", "250.0"}},
      {"float far beyond a metre",
       all(ppk::FLOAT, 5000.0),
       0,
       "0 of 30 photos at survey accuracy",
       "#d97706",
       {"No position at survey accuracy"},
       {"500000.0", "copies are ready for mapping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto in = inputs();
    in.photos_left_out = c.left_out;
    // Keeps the job's own total in step with the flight, since the default of 57 would contradict
    // it.
    in.tagged_count = c.flight.photos_tagged;
    const std::string html = render_report(std::vector{c.flight}, in, t);
    const auto doc = test::parse_html(html);
    EXPECT_NE(doc.text.find(c.headline), std::string::npos) << c.headline;
    // The colour stands in a style attribute, which the decoded text does not hold, so the raw
    // HTML is searched.
    EXPECT_NE(html.find("card verdict\" style=\"border-left:5px solid " + c.colour),
              std::string::npos)
        << c.colour;
    for (const auto& p : c.present) EXPECT_NE(doc.text.find(p), std::string::npos) << p;
    // The per-photo table further down shows each photo's own sigma; the summary must not.
    const std::string summary = doc.text.substr(0, doc.text.find(t.tr("rep.photo_table_title")));
    for (const auto& a : c.absent) EXPECT_EQ(summary.find(a), std::string::npos) << a;
  }
}

// The engine's list is wider than the data, so a summary taken from the settings would name five
// systems.
TEST(Report, GpsOnlyFileListsOnlyGps) {
  const i18n::Translator t("en");
  auto f = flight("A", 10);
  f.diagnostics->used_systems = {'G'};
  // Clears Galileo's 12 before GPS is set to 8. The total is a separate series and has to be
  // changed by hand to match.
  for (auto& [sys, v] : f.diagnostics->nsat_by_sys) std::fill(v.begin(), v.end(), 0);
  std::fill(f.diagnostics->nsat_by_sys['G'].begin(), f.diagnostics->nsat_by_sys['G'].end(), 8);
  std::fill(f.diagnostics->nsat_total.begin(), f.diagnostics->nsat_total.end(), 8);
  auto in = inputs();
  in.engine.systems = "GRECJ";
  const auto doc = test::parse_html(render_report(std::vector{f}, in, t));
  const auto summary = doc.table_after(t.tr("rep.summary"));
  ASSERT_GE(summary.size(), 3u);
  EXPECT_EQ(summary[2], (std::vector<std::string>{"Constellations", "GPS"}));
  for (const char* other : {"GLONASS", "BeiDou", "QZSS"})
    EXPECT_EQ(doc.text.find(other), std::string::npos) << other;
  EXPECT_NE(doc.text.find("On average 8 satellites (GPS). A good count for these systems"),
            std::string::npos);
}

// With no epochs the shares would be zero over zero; they must come out as 0.0%, and the accuracy
// histogram has no triggers to draw and is left out with its heading.
TEST(Report, NothingSolvedReadsZeroEverywhere) {
  const i18n::Translator t("en");
  FlightReport f;
  f.name = "EMPTY";
  f.color = "#0ea5e9";
  const std::string html = render_report(std::vector{f}, inputs(), t);
  const auto doc = test::parse_html(html);
  expect_valid_and_closed(doc);
  for (const char* box : {"0.0%Fixed — 0", "0.0%Float — 0", "0.0%Single — 0"})
    EXPECT_NE(doc.text.find(box), std::string::npos) << box;
  EXPECT_NE(html.find(">0.0%</text>"), std::string::npos);  // the empty status ring
  EXPECT_EQ(doc.text.find(t.tr("rep.accuracy_hist")), std::string::npos);
}

TEST(Report, TextFromFilesIsEscapedEverywhere) {
  // Turkish, so the geoid's name is expected with the Turkish word after it.
  const i18n::Translator t("tr");
  auto f = flight("<b>F&1</b>", 10);
  f.base_marker_name = "M<1>";
  f.base_file = "B&\"1\".obs";
  f.base_receiver = "<script>x</script>";
  // A LiDAR entry with an error in place of results: its name and message come from files too, and
  // it is enough to bring up the LiDAR section.
  f.lidar = {nlohmann::json{{"stem", "L<1>"}, {"error", "bad <header> & more"}}};
  auto in = inputs();
  in.tg20_name = "TG<20> & co";
  in.warnings = {"KML export failed: <disk full>"};
  const std::string html = render_report(std::vector{f}, in, t);
  const auto doc = test::parse_html(html);
  expect_valid_and_closed(doc);
  // Searched in the raw HTML, where escaped text cannot match. For the bare script tag this also
  // means that the report itself writes none in that form.
  for (const char* raw : {"<b>F&1</b>", "<script>", "M<1>", "TG<20>", "<disk full>", "<header> &"})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  // The same texts in the decoded page: they must be escaped once, neither dropped nor escaped
  // twice, or the parser would not return the original letters.
  for (const char* shown : {"<b>F&1</b>", "M<1>", "B&\"1\".obs", "TG<20> & co jeoidi",
                            "KML export failed: <disk full>", "bad <header> & more"})
    EXPECT_NE(doc.text.find(shown), std::string::npos) << shown;
  // Warnings come before all other sections.
  EXPECT_EQ(doc.h2.front(), t.tr("gen.warning"));
  EXPECT_NE(std::find(doc.h2.begin(), doc.h2.end(), t.tr("rep.lidar_title")), doc.h2.end());
}

// The checks of each whole flight sit in the verdict card, one line each with its outcome; a
// refused flight is named in the verdict's sentence, a warning asks to read them, and their texts
// are escaped like every other text from the job.
TEST(Report, VerdictListsEveryFlightCheck) {
  const i18n::Translator t("en");
  auto good = flight("F1", 20);
  // Each check is an outcome and a text. The four outcomes used across the two flights are the
  // ones whose classes are looked for below.
  good.checks = {{"passed", "the aircraft's own positions: median 0.01 m"},
                 {"warning", "the base position in use is 12.0 m from <the average>"}};
  auto bad = flight("F2", 20, 31000.0);
  bad.checks = {{"refused", "the base file's time stamps are 1 s off the satellites"},
                {"not_checked", "nothing to compare"}};
  const std::string html = render_report(std::vector{good, bad}, inputs(), t);
  const auto doc = test::parse_html(html);
  expect_valid_and_closed(doc);
  // Cuts off what stands before the card, so the style rules in the page's head cannot satisfy the
  // search. Without the card substr would throw and fail the test.
  const auto verdict = html.substr(html.find("class=\"card verdict\""));
  for (const char* cls : {"check-passed", "check-warning", "check-refused", "check-not_checked"})
    EXPECT_NE(verdict.find(std::string("class=\"") + cls + "\""), std::string::npos) << cls;
  EXPECT_NE(doc.text.find(t.tr("rep.checks_title")), std::string::npos);
  // A line of the list reads outcome, flight, text, so the reader can tell which flight was
  // refused.
  EXPECT_NE(doc.text.find("refused — F2: the base file's time stamps are 1 s off the satellites"),
            std::string::npos);
  // Only F2 is refused, so the sentence counts one flight.
  EXPECT_NE(doc.text.find(t.tr("rep.verdict_refused", {{"count", 1}})), std::string::npos);
  EXPECT_NE(doc.text.find(t.tr("rep.verdict_read_checks")), std::string::npos);
  // The text is present once decoded, and the raw search after it shows that it was not written as
  // a tag.
  EXPECT_NE(doc.text.find("12.0 m from <the average>"), std::string::npos);
  EXPECT_EQ(html.find("<the average>"), std::string::npos);
  // Without checks nothing of them shows.
  const std::string plain = render_report(std::vector{flight("F1", 20)}, inputs(), t);
  EXPECT_EQ(plain.find(t.tr("rep.checks_title")), std::string::npos);
  EXPECT_EQ(plain.find(t.tr("rep.verdict_read_checks")), std::string::npos);
}

TEST(Report, BasesAreTheirFullPathsShownByFileName) {
  const i18n::Translator t("en");
  // All three start with the same path, /data/day1/BASE.obs; A and B keep it and share one row.
  auto a = flight("A", 10), b = flight("B", 10), c = flight("C", 10);
  c.base_path = "/data/day2/BASE.obs";  // same name, another day: another station
  const auto rows = test::parse_html(render_report(std::vector{a, b, c}, inputs(), t))
                        .table_after(t.tr("rep.base_info"));
  // The heading row and two stations, although the three flights show one and the same file name.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].back(), "A, B");
  EXPECT_EQ(rows[2].back(), "C");
  EXPECT_NE(rows[2][0].find("📄 BASE.obs"), std::string::npos);
  const auto g = core::ecef_to_geodetic(kBase);
  // Latitude and longitude are two lines of one cell and come back joined.
  EXPECT_EQ(rows[1][1],
            core::deg_to_dms(g.lat_deg(), "lat") + core::deg_to_dms(g.lon_deg(), "lon"));
  EXPECT_EQ(rows[1][2], "900.0000 m");
}

TEST(Report, SkippedTableHoldsTheFirst150Rows) {
  const i18n::Translator t("en");
  auto in = inputs();
  // Drops the two default entries, so that exactly 200 photos are skipped.
  in.skipped.clear();
  for (int i = 0; i < 200; ++i)
    in.skipped.emplace_back(fmt::format("P{}.JPG", i), photos::SkipReason::Blurred);
  const auto doc = test::parse_html(render_report(std::vector{flight("A", 10)}, in, t));
  // The heading gives the full number although the table stops at 150 rows, so the reader can see
  // that some are not listed.
  EXPECT_EQ(doc.h2.back(), t.tr("rep.skipped_photos") + " (200)");
  EXPECT_EQ(doc.table_after(t.tr("rep.skipped_photos")).size(), 1u + 150u);
}

TEST(Report, OptionalSectionsShowWhenPresentAndSayWhenNot) {
  const i18n::Translator t("en");
  test::TempDir tmp;
  const auto flights = std::vector{flight("A", 10)};
  auto in = inputs();

  // Nothing given: the environment note, no preview section.
  auto doc = test::parse_html(render_report(flights, in, t));
  EXPECT_NE(doc.text.find(t.tr("rep.env_none")), std::string::npos);
  EXPECT_EQ(doc.text.find(t.tr("rep.ortho_preview")), std::string::npos);

  // A preview that is gone is left out; one that exists is embedded after the GNSS charts.
  in.preview_path = tmp / "missing.jpg";
  EXPECT_EQ(render_report(flights, in, t).find("data:image/jpeg"), std::string::npos);
  // The bytes need not be a real picture: the file is embedded as it stands, which the base64
  // comparison below relies on.
  test::write_file(tmp / "p.jpg", "\xFF\xD8\xFF\xE0 fake jpeg \xFF\xD9");
  in.preview_path = tmp / "p.jpg";
  // Ten photos over 100 m flown at 120 m (photos 180 m wide) make no block: no preview.
  EXPECT_EQ(render_report(flights, in, t).find("data:image/jpeg"), std::string::npos);
  // Only the height changes. The photo width goes with it, 180 m at 120 m and 30 m at 20 m, and
  // the same triggers now count as a block.
  auto low = flights;
  low[0].mean_agl = 20.0;  // photos 30 m wide: 100 m are over three of them
  // The values are picked to show the rounding: 2.33 reads 2.3, and 3.4 to 11.6 degrees reads
  // 3…12°. The storm flag and the strong wind bring up both notes.
  in.env = nlohmann::json{
      {"kp",
       {{"available", true},
        {"mean", 2.33},
        {"max", 5.3},
        {"storm", true},
        {"series", {{"2026-03-01T12:00:00", 2.0, true}, {"2026-03-01T15:00:00", 5.3, true}}}}},
      {"weather",
       {{"available", true},
        {"wind_mean_ms", 6.0},
        {"wind_max_ms", 10.0},
        {"gust_max_ms", 14.2},
        {"temp_min_c", 3.4},
        {"temp_max_c", 11.6},
        {"precip_mm", 0.25}}}};
  const std::string html = render_report(low, in, t);
  doc = test::parse_html(html);
  expect_valid_and_closed(doc);
  // Gives a heading's place in the page, or the number of headings when it is missing.
  const auto at = [&](const std::string& h) {
    return std::find(doc.h2.begin(), doc.h2.end(), h) - doc.h2.begin();
  };
  // This is the check that the section exists; the order check after it would also pass for a
  // missing heading, whose place is past the end.
  EXPECT_LT(at(t.tr("rep.ortho_preview")), static_cast<long>(doc.h2.size()));
  EXPECT_GT(at(t.tr("rep.ortho_preview")), at(t.tr("rep.gnss_quality")));
  EXPECT_NE(html.find("data:image/jpeg;base64," + _base64(test::read_file(tmp / "p.jpg"))),
            std::string::npos);
  // Number and label are joined without a space, as the parser returns neighbouring elements; the
  // two notes share one paragraph with a space between them.
  for (const std::string& s : {"2.3" + t.tr("rep.env_kp_mean") + " (max 5.3)",
                               "6.0" + t.tr("rep.env_wind_mean") + " (max 10.0)",
                               "14.2" + t.tr("rep.env_gust_max"), "3…12°" + t.tr("rep.env_temp"),
                               t.tr("rep.env_kp_storm_note") + " " + t.tr("rep.env_wind_high_note"),
                               t.tr("rep.env_source")})
    EXPECT_NE(doc.text.find(s), std::string::npos) << s;
  EXPECT_EQ(doc.text.find(t.tr("rep.env_none")), std::string::npos);
}

TEST(Report, WrittenUnderTheGivenNameAndNeverOverAnother) {
  const i18n::Translator t("en");
  test::TempDir tmp;
  // The folder `sub` does not exist yet, so build_report has to create it.
  const fs::path p = tmp / "sub" / "Corvane_Report.html";
  EXPECT_EQ(build_report(std::vector{flight("A", 5)}, inputs(), t, p), p);
  const std::string first = test::read_file(p);
  // The second call names a file that exists. It must fail before it opens that file for writing,
  // or the comparison below would find the first report emptied or replaced.
  EXPECT_THROW(build_report(std::vector{flight("B", 5)}, inputs(), t, p), std::exception);
  EXPECT_EQ(test::read_file(p), first);
}

// 500 photos in three flights of 20 minutes at 5 Hz, 40 satellites with full sky tracks, and 150
// skipped photos: what a large job puts into the report.
TEST(Report, FiveHundredPhotoSurveyStaysSmall) {
  const i18n::Translator t("tr");
  std::vector<FlightReport> flights;
  for (int k = 0; k < 3; ++k) {
    // The helper sets epochs one second apart, so 6000 of them last 6000 s and starts 7000 s apart
    // keep the flights from overlapping.
    FlightReport f = flight(fmt::format("F{}", k + 1), 6000, 30000.0 + 7000.0 * k);
    std::vector<ppk::EventSolution> events;
    // Every 36th trigger of 6000 gives 167 at most, with 5976 as the last index. Two flights take
    // 167 and the third 166, which makes 500.
    for (std::size_t i = 0; i < f.events.size() && events.size() < (k < 2 ? 167u : 166u); i += 36)
      events.push_back(f.events[i]);
    f.events = events;
    Diagnostics& d = *f.diagnostics;
    for (int s = 0; s < 40; ++s) {
      SatStat st;
      // The letter goes round G, R, E, C while the number counts up: G01, R02, E03, C04, G05. The
      // helper's own G05 and E11 are among these names and get overwritten, so there are 40
      // satellites and not 42.
      st.sat = fmt::format("{}{:02d}", "GREC"[s % 4], s + 1);
      st.epochs = 6000;
      st.snr_sum = 42.0 * 6000;
      st.snr_n = 6000;
      for (int j = 0; j < kSkyMaxSamples; ++j)
        st.samples.push_back({10.0 + 0.15 * j, std::fmod(7.0 * s + 0.5 * j, 360.0), 30.0 + s % 15});
      // Elevation rises with j, so the last sample is the highest.
      st.el_max = st.samples.back().el;
      d.sats[st.sat] = st;
    }
    d.used_systems = {'G', 'R', 'E', 'C'};
    flights.push_back(std::move(f));
  }
  // The two default entries stay, which makes 152 skipped photos, just past the table's limit.
  auto in = inputs();
  for (int i = 0; i < 150; ++i)
    in.skipped.emplace_back(fmt::format("DJI_{:04d}.JPG", i), photos::SkipReason::Blurred);
  const std::string html = render_report(flights, in, t);
  std::size_t events = 0;
  for (const auto& f : flights) events += f.events.size();
  // Guards the test's own set-up: a smaller job would make the size limit below meaningless.
  EXPECT_EQ(events, 500u);
  EXPECT_LT(html.size(), 10'000'000u);
  const auto doc = test::parse_html(html);
  EXPECT_TRUE(doc.errors.empty()) << doc.errors.front();
  // Stores the size in the test's result file, so growth can be followed while it is still under
  // the limit.
  RecordProperty("report_bytes", std::to_string(html.size()));
}

TEST(Report, Durations) {
  // Zero, negative and NaN minutes have no duration to show and give a dash. Rounding comes before
  // the choice of unit: 59.97 would round to 60.0 minutes and so becomes 1 hour 0, and 119.7
  // becomes 2 hours 0 rather than 1 hour 60.
  const std::vector<std::pair<double, std::string>> minutes = {
      {-1.0, "—"},        {0.0, "—"},           {NAN, "—"},           {12.46, "12.5 dk"},
      {59.94, "59.9 dk"}, {59.97, "1 sa 0 dk"}, {119.7, "2 sa 0 dk"}, {125.2, "2 sa 5 dk"}};
  for (const auto& [m, text] : minutes) EXPECT_EQ(_fmt_dur(m), text) << m;
  // Seconds are cut, not rounded, and minutes are not carried into hours: 3725.5 is 62 * 60 + 5,
  // so 62 minutes 5 seconds.
  const std::vector<std::pair<double, std::string>> seconds = {
      {0.0, "—"}, {42.9, "42 sn"}, {60.0, "1 dk 0 sn"}, {3725.5, "62 dk 5 sn"}};
  for (const auto& [s, text] : seconds) EXPECT_EQ(_fmt_dur_s(s), text) << s;
  // Without a language argument the texts are Turkish, as the tables above expect.
  EXPECT_EQ(_fmt_dur(125.2, "en"), "2 h 5 min");
  EXPECT_EQ(_fmt_dur(12.46, "en"), "12.5 min");
  EXPECT_EQ(_fmt_dur_s(3725.5, "en"), "62 min 5 s");
}

// ---- assessment ---------------------------------------------------------------------------------

std::map<std::string, int> counts(int fixed, int flt, int single, int none = 0) {
  return {{"fixed", fixed}, {"float", flt}, {"single", single}, {"none", none}};
}

bool has(const std::string& html, const std::string& s) {
  return html.find(s) != std::string::npos;
}

TEST(Assessment, SentencesFollowTheFigures) {
  // Without diagnostics there are no satellite, signal or ratio figures, so only the split of the
  // epochs and the base distance can be written about.
  const FlightReport plain = flight("A", 3, 30000, false);  // no diagnostics, 3 events
  struct Case {
    std::string label;
    std::map<std::string, int> counts;
    double baseline_m;
    std::vector<std::string> present, absent;
    std::size_t photos = 0, tagged = 0;  // the flight's photos and copies (all at survey accuracy)
  };
  // The pairs sit on either side of the limits: 119 of 1000 epochs is still a low float share and
  // 12 of 100 is not, while 15000 m is still acceptable and 15001 m is far.
  const std::vector<Case> cases = {
      {"11.9 % float",
       counts(881, 119, 0),
       8000.0,
       {"Float share is low", "Short base-to-flight distance"},
       {"decimetre", "GNSS integrity", "Terrain"}},
      {"12.0 % float",
       counts(88, 12, 0),
       15000.0,
       {"Float photos are at decimetre level", "Baseline is acceptable", "≈ 15.0 km"},
       {"Float share is low"}},
      {"far base",
       counts(10, 0, 0),
       15001.0,
       {"The base is quite far", "/sozluk.html#ppk"},
       {"GZK"}},
      {"nothing solved", counts(0, 0, 0), 0.0, {"<b>0%</b> of solution epochs are Fixed"}, {"nan"}},
      // A third to a half of single-point epochs is never called centimetre level.
      {"40 % single",
       counts(50, 10, 40),
       1000.0,
       {"<b>40%</b> have only a single-point (metre-level) position",
        "single-point and unsolved epochs is high"},
       {"Float share is low", "centimetre"}},
      // Few photos delivered: the photos decide, not the fixed epochs.
      {"8 of 55 photos",
       counts(100, 0, 0),
       1000.0,
       {"<b>Only 8 of 55 photos</b> are at survey accuracy"},
       {"Float share is low", "centimetre"},
       55,
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, so photo numbers from one do not reach the next. Where both stay
    // at 0 the sentences follow the epoch counts.
    FlightReport f = plain;
    f.baseline_m = c.baseline_m;
    f.photos_total = c.photos;
    f.photos_tagged = c.tagged;
    const std::string html = _interpretations(std::vector{f}, c.counts, "en");
    for (const auto& s : c.present) EXPECT_TRUE(has(html, s)) << s << "\n" << html;
    for (const auto& s : c.absent) EXPECT_FALSE(has(html, s)) << s;
    // One paragraph each for the split and the base: nothing else without diagnostics.
    std::size_t n = 0;
    // Starting one past the last hit moves the search on; from the same place it would find the
    // same paragraph for ever.
    for (auto p = html.find("<div class='note'>"); p != std::string::npos;
         p = html.find("<div class='note'>", p + 1))
      ++n;
    EXPECT_EQ(n, 2u);
  }
}

TEST(Assessment, SatellitesRatioWeakSystemAndTerrain) {
  auto f = flight("A", 40);  // 24 satellites, ratio median 8 -> no ratio suggestion
  // Half of the epochs are not fixed here, yet no suggestion may follow, because neither the ratio
  // nor a single system is to blame.
  auto html = _interpretations(std::vector{f}, counts(20, 10, 10), "en");
  // 24 satellites of GPS + Galileo against ~17 such a sky offers: a good count, no 35+ rule.
  EXPECT_TRUE(has(html, "A good count for these systems (~17 expected in open sky)."));
  EXPECT_FALSE(has(html, "35"));
  EXPECT_TRUE(has(html, "mean signal <b>~44 dB-Hz</b>"));
  EXPECT_FALSE(has(html, "dynamic ratio"));
  EXPECT_FALSE(has(html, "Suggestion"));
  // Trigger heights say nothing about the terrain: no terrain statement.
  EXPECT_FALSE(has(html, "Terrain character"));
  EXPECT_FALSE(has(html, "flat terrain"));
  // A GPS-only flight is judged against a GPS sky: 8 of ~9 is good, not "low".
  auto gps = f;
  // The expected number follows the systems in use, so the same sky model gives about 9 for GPS
  // alone and about 17 with Galileo.
  gps.diagnostics->used_systems = {'G'};
  std::fill(gps.diagnostics->nsat_total.begin(), gps.diagnostics->nsat_total.end(), 8);
  const auto gps_html = _interpretations(std::vector{gps}, counts(20, 10, 10), "en");
  EXPECT_TRUE(has(gps_html, "A good count for these systems (~9 expected")) << gps_html;

  // Float 20 % with median ratio 2.9 suggests the dynamic ratio; exactly 3.0 does not.
  for (const auto& [ratio, wanted] : {std::pair{2.9, true}, std::pair{3.0, false}}) {
    // The limit is the ratio threshold itself and is exclusive: a median equal to it gives no
    // advice.
    auto g = f;
    std::fill(g.diagnostics->ratio.begin(), g.diagnostics->ratio.end(), ratio);
    EXPECT_EQ(has(_interpretations(std::vector{g}, counts(80, 20, 0), "en"), "dynamic ratio"),
              wanted)
        << ratio;
    // 20 epochs or fewer never get it.
    EXPECT_FALSE(has(_interpretations(std::vector{g}, counts(10, 10, 0), "en"), "dynamic ratio"));
  }

  // Galileo with weak signal in two flights beats GPS with slips in one; names the base file.
  auto weak_e = f;
  // The count stays at 40, so the mean falls from 44 to 30 dB-Hz and Galileo is flagged as weak.
  weak_e.diagnostics->sats["E11"].snr_sum = 30.0 * 40;
  auto weak_both = weak_e;
  weak_both.diagnostics->sats["G05"].slips = 5;
  // Galileo is flagged in both flights and GPS in one, so Galileo wins by two to one. The sentence
  // also names the base file, since its data went into the solution.
  html = _interpretations(std::vector{weak_both, weak_e}, counts(30, 10, 0), "tr");
  EXPECT_TRUE(has(html, "<b>Öneri:</b> <b>BASE.obs</b> ve uçuş verisine göre <b>Galileo</b>"));
  // On equal counts the system flagged first in flight order wins.
  html = _interpretations(std::vector{weak_both}, counts(30, 10, 0), "en");
  EXPECT_TRUE(has(html, "from <b>GPS</b> satellites"));
  // Fewer than 8 % not fixed: no suggestion.
  EXPECT_FALSE(has(_interpretations(std::vector{weak_both}, counts(93, 7, 0), "en"), "Suggestion"));
}

TEST(Report, PhotoTableAndPassGapsInTheReportsLanguage) {
  FlightReport f = flight("F1", 12);
  // One entry per trigger at the same index; an empty name stands for a trigger without a copy,
  // here the fourth.
  f.event_photos.assign(f.events.size(), "");
  for (std::size_t k = 0; k < f.events.size(); ++k)
    if (k != 3) f.event_photos[k] = fmt::format("DJI_{:04}.JPG", k + 1);
  // The passes agree to 2 cm where both solved, except one moment 40 cm apart.
  for (std::size_t k = 0; k < f.solutions.size(); ++k)
    if (f.solutions[k].status != ppk::SINGLE)
      f.solutions[k].pass_gap_enu = k == 6 ? Vec3(0.0, 0.0, 0.4) : Vec3(0.02, 0.0, 0.0);
  for (const std::string lang : {"tr", "en"}) {
    SCOPED_TRACE(lang);
    const i18n::Translator t(lang);
    const std::string html = render_report(std::vector{f}, inputs(), t);
    const auto doc = test::parse_html(html);
    expect_valid_and_closed(doc);
    // Folded by default, one row a photo, a photo without a copy shown as such.
    EXPECT_NE(html.find("<details><summary>"), std::string::npos);
    EXPECT_EQ(html.find("<details open"), std::string::npos);
    // Twelve rows are announced, so the trigger without a copy is counted as well.
    EXPECT_NE(doc.text.find(t.tr("rep.photo_table_summary", {{"count", "12"}})), std::string::npos);
    // Second 30000 of the week is 08:20:00 in GPS time; UTC is 18 leap seconds behind, which gives
    // 08:19:42. The time is written alike in both languages.
    EXPECT_NE(html.find("<td>DJI_0001.JPG</td><td>08:19:42.000</td>"), std::string::npos) << lang;
    EXPECT_EQ(html.find("DJI_0004.JPG"), std::string::npos);
    // A float trigger: sigmas of 0.02 and 0.03 m and a gap of 0.02 m, all in centimetres.
    // Neighbouring cells are matched in the raw HTML, so the column order is checked too.
    EXPECT_NE(html.find(">" + t.tr("rep.float") + "</td><td>2.0</td><td>3.0</td><td>2.0</td>"),
              std::string::npos);
    // The moment at k = 6, where the passes differ by 0.4 m in height.
    EXPECT_NE(html.find("<td>40.0</td>"), std::string::npos);
    // The single epoch has no pass gap to show.
    EXPECT_NE(html.find(">" + t.tr("rep.single") + "</td><td>2.0</td><td>3.0</td><td>—</td>"),
              std::string::npos);
    for (const char* k : {"rep.pass_gap_title", "rep.axis_east", "rep.axis_north", "rep.axis_up",
                          "rep.baseline_time"})
      EXPECT_NE(doc.text.find(t.tr(k)), std::string::npos) << k;
  }
}

}  // namespace
}  // namespace corvane::report
