// What a job delivers and how it says so: one height in every output for each vertical datum, a
// job with untagged photos marked incomplete with the photos named, the base set-up in the report,
// one folder per run, and an English report free of Turkish catalogue text.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "core/geoid.h"
#include "core/geoid_choice.h"
#include "core/output_rules.h"
#include "i18n/translator.h"
#include "photos/exif_io.h"
#include "pipeline/run.h"
#include "pipeline/worker.h"
#include "selftest/sample_survey.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

class HonestResults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_worker_executable(test::corvane_exe());
    root_ = new test::TempDir();
    survey_ = new selftest::SampleSurvey(selftest::generate_sample_survey(root_->path() / "in"));
  }
  static void TearDownTestSuite() {
    delete survey_;
    delete root_;
  }

  // The sample survey's shortest flight with its photos.
  static MultiJob job(const std::string& out) {
    const auto& f = survey_->flights.back();
    FlightSpec spec;
    spec.name = f.name;
    spec.rover_obs = f.rover_obs;
    spec.base_obs = survey_->base_obs;
    spec.base_marker_ecef = survey_->scenario.base_pos;
    spec.mrk_files = {f.mrk};
    spec.photos = f.photos;
    MultiJob j;
    j.flights = {spec};
    j.nav_files = {survey_->nav};
    j.output_dir = root_->path() / out;
    j.engine.systems = "G";
    j.ortho_preview = false;
    return j;
  }

  static test::TempDir* root_;
  static selftest::SampleSurvey* survey_;
};
test::TempDir* HonestResults::root_ = nullptr;
selftest::SampleSurvey* HonestResults::survey_ = nullptr;

const i18n::Translator& english() {
  static const i18n::Translator t("en");
  return t;
}

// Big-endian bytes of a .gtx grid.
std::string gtx(double lat0, double lon0, double dlat, double dlon, std::int32_t rows,
                std::int32_t cols, float value) {
  std::string b;
  auto put = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (double d : {lat0, lon0, dlat, dlon}) put(std::bit_cast<std::uint64_t>(d), 8);
  put(static_cast<std::uint32_t>(rows), 4);
  put(static_cast<std::uint32_t>(cols), 4);
  for (int i = 0; i < rows * cols; ++i) put(std::bit_cast<std::uint32_t>(value), 4);
  return b;
}

// Standard output of a shell command; empty when it fails (exiftool not installed).
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

// The value of an XMP attribute, absent when the packet lacks it.
std::optional<std::string> xmp_attr(const std::string& xmp, const std::string& name) {
  const std::regex re(name + "=\"([^\"]*)\"");
  std::smatch m;
  if (!std::regex_search(xmp, m, re)) return std::nullopt;
  return m[1].str();
}

double rational(const std::string& text) {
  const auto slash = text.find('/');
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// The whitespace-separated words of the first line of `text` that starts with `first`.
std::vector<std::string> line_words(const std::string& text, const std::string& first) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(first, 0) != 0) continue;
    std::istringstream w(l);
    std::vector<std::string> out;
    for (std::string s; w >> s;) out.push_back(s);
    return out;
  }
  return {};
}

TEST_F(HonestResults, EveryOutputCarriesTheSameHeightForEachDatum) {
  const auto& flight = survey_->flights.back();
  const auto g = core::ecef_to_geodetic(survey_->scenario.base_pos);
  // Grids around the survey with a constant undulation, so the expected offset is exact.
  const fs::path gtx_file = root_->path() / "local.gtx";
  {
    std::ofstream o(gtx_file, std::ios::binary);
    o << gtx(std::floor(g.lat_deg()) - 1, std::floor(g.lon_deg()) - 1, 0.5, 0.5, 5, 5, 36.5f);
  }
  const std::vector<double> lats{std::floor(g.lat_deg()) - 1, std::floor(g.lat_deg()) + 2};
  const std::vector<double> lons{std::floor(g.lon_deg()) - 1, std::floor(g.lon_deg()) + 2};
  core::GeoidGrid grid(2, 2);
  grid.setConstant(40.25);
  struct Case {
    std::string label;
    std::shared_ptr<const core::GeoidModel> geoid;
    double n;  // expected undulation; NaN: ellipsoidal
  };
  std::vector<Case> cases = {
      {"none", nullptr, std::nan("")},
      {"tg20", std::make_shared<const core::GeoidModel>(lats, lons, grid, "TG20"), 40.25},
      {"gtx", core::choose_height_geoid(false, gtx_file.string()).model, 36.5},
  };
  if (const auto egm = core::choose_height_geoid(false, std::string("egm96")); egm.model)
    cases.push_back({"egm96", egm.model, std::nan("")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.label == "none" || c.geoid);
    auto j = job("datum_" + c.label);
    j.vertical_datum.geoid = c.geoid;
    const auto r = run_pipeline(j, english());
    ASSERT_FALSE(r.cancelled);
    ASSERT_TRUE(r.tags);
    ASSERT_FALSE(r.tags->tagged.empty());
    const auto& [copy, ev] = r.tags->tagged.front();
    const double delivered = ev.height_ortho.value_or(ev.height_ell);
    if (!std::isnan(c.n)) {
      ASSERT_TRUE(ev.height_ortho);
      EXPECT_NEAR(ev.height_ell - *ev.height_ortho, c.n, 1e-4);
    } else if (!c.geoid) {
      EXPECT_FALSE(ev.height_ortho);
    }
    // XMP: the same height, and the datum named.
    const auto xmp = photos::_read_xmp_jpeg(copy);
    ASSERT_TRUE(xmp);
    EXPECT_NEAR(rational(*xmp_attr(*xmp, "exif:GPSAltitude")), std::fabs(delivered), 1e-4);
    EXPECT_EQ(*xmp_attr(*xmp, "corvane:VerticalDatum"), j.vertical_datum.label());
    // EXIF, read by an independent tool when there is one.
    if (const auto out = capture("exiftool -j -n -GPSAltitude '" + copy.string() + "' 2>/dev/null");
        !out.empty()) {
      const auto x = nlohmann::json::parse(out)[0];
      EXPECT_NEAR(x["GPSAltitude"].get<double>(), std::fabs(delivered), 1e-3);
    }
    const fs::path folder = copy.parent_path();
    // Position files.
    const auto csv_row = test::read_file(folder / "Corvane_positions.csv");
    EXPECT_NE(csv_row.find(fmt::format("{},", copy.filename().string())), std::string::npos);
    EXPECT_NE(csv_row.find(photos::_metres_text(delivered)), std::string::npos);
    const auto geo = line_words(test::read_file(folder / "geo.txt"), copy.filename().string());
    ASSERT_GE(geo.size(), 4u);
    EXPECT_NEAR(std::stod(geo[3]), delivered, 1e-4);
    // The triggers file's delivered-height column.
    const auto trig_text = test::read_file(folder / (flight.name + "_triggers.txt"));
    bool found = false;
    std::istringstream in(trig_text);
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '%' || l.find(copy.filename().string()) == std::string::npos)
        continue;
      std::istringstream w(l);
      std::vector<std::string> f;
      for (std::string s; w >> s;) f.push_back(s);
      ASSERT_GE(f.size(), 16u);
      EXPECT_NEAR(std::stod(f[13]), delivered, 1e-4);
      found = true;
    }
    EXPECT_TRUE(found);
    // The report names the datum.
    ASSERT_TRUE(r.report_html);
    const auto html = test::read_file(*r.report_html);
    if (c.geoid)
      EXPECT_NE(html.find(c.geoid->name() + " geoid"), std::string::npos);
    else
      EXPECT_NE(html.find("heights are ellipsoidal (WGS 84)"), std::string::npos);
    EXPECT_EQ(html.find("ITRF"), std::string::npos);
  }
}

TEST_F(HonestResults, UntaggedPhotosMakeTheJobIncompleteAndAreNamed) {
  // A trigger file cut short: its photos after the cut have no trigger.
  const auto& flight = survey_->flights.back();
  const fs::path cut = root_->path() / "cut";
  fs::create_directories(cut);
  std::istringstream in(test::read_file(flight.mrk));
  std::string kept;
  int n = 0;
  for (std::string l; std::getline(in, l) && n < 5; ++n) kept += l + "\n";
  const fs::path mrk = cut / flight.mrk.filename();
  std::ofstream(mrk) << kept;
  auto j = job("cut_out");
  j.flights[0].mrk_files = {mrk};
  const auto r = run_pipeline(j, english());
  ASSERT_FALSE(r.cancelled);
  ASSERT_EQ(r.flights.size(), 1u);
  const auto& fr = r.flights[0];
  EXPECT_EQ(fr.photos_total, flight.photos.size());
  EXPECT_EQ(fr.photos_tagged, 5u);
  ASSERT_FALSE(r.failures.empty());
  const std::string& line = r.failures.front();
  EXPECT_NE(line.find(fmt::format("{} of {} photos not tagged", flight.photos.size() - 5,
                                  flight.photos.size())),
            std::string::npos)
      << line;
  // The first untagged photo is named, in the failure line and in the report.
  const std::string first = flight.photos[5].filename().string();
  EXPECT_NE(line.find(first), std::string::npos) << line;
  ASSERT_TRUE(r.report_html);
  const auto html = test::read_file(*r.report_html);
  EXPECT_NE(html.find(first), std::string::npos);
  EXPECT_NE(html.find(fmt::format("5 / {}", flight.photos.size())), std::string::npos);
}

TEST_F(HonestResults, ReportShowsTheUserBaseSetUp) {
  auto j = job("user_base");
  auto& spec = j.flights[0];
  const auto arp = core::ecef_to_geodetic(spec.base_marker_ecef);
  // The mark 1.5 m below the antenna reference point.
  spec.base_source = BaseSource::User;
  spec.base_mark_ecef = core::geodetic_to_ecef(arp.lat, arp.lon, arp.height - 1.5);
  spec.base_antenna_hen = {1.5, 0.0, 0.0};
  const auto r = run_pipeline(j, english());
  ASSERT_TRUE(r.report_html);
  const auto html = test::read_file(*r.report_html);
  EXPECT_NE(html.find("Position: given by the user"), std::string::npos);
  EXPECT_NE(html.find(fmt::format("Mark ellipsoidal height {:.4f} m, antenna height 1.5000 m",
                                  arp.height - 1.5)),
            std::string::npos);
  // Without a calibration table the report says none were applied.
  EXPECT_NE(html.find("Not applied — no ANTEX file"), std::string::npos);
}

TEST_F(HonestResults, ARerunGoesToAFreshSiblingWithTheUsualNames) {
  auto first = job("rerun");
  const auto a = run_pipeline(first, i18n::default_translator());
  ASSERT_TRUE(a.report_html);
  EXPECT_FALSE(a.output_dir_changed);
  auto second = job("rerun");
  const auto b = run_pipeline(second, i18n::default_translator());
  ASSERT_TRUE(b.report_html);
  EXPECT_TRUE(b.output_dir_changed);
  EXPECT_EQ(b.output_dir, root_->path() / "rerun_2");
  EXPECT_EQ(b.report_html->filename(), "Corvane_Report.html");
  const fs::path copies = b.output_dir / survey_->flights.back().name;
  EXPECT_TRUE(fs::exists(copies / "geo.txt"));
  EXPECT_FALSE(fs::exists(copies / "geo_2.txt"));
  // The first run's folder is as it was.
  EXPECT_FALSE(fs::exists(root_->path() / "rerun" / survey_->flights.back().name / "geo_2.txt"));
  std::size_t photos = 0;
  for (const auto& e :
       fs::directory_iterator(root_->path() / "rerun" / survey_->flights.back().name))
    photos += e.path().extension() == ".jpg" || e.path().extension() == ".JPG";
  EXPECT_EQ(photos, survey_->flights.back().photos.size());
}

TEST_F(HonestResults, EnglishReportHoldsNoTurkishCatalogueText) {
  auto j = job("english");
  const i18n::Translator en("en");
  const auto r = run_pipeline(j, en);
  ASSERT_TRUE(r.report_html);
  const auto html = test::read_file(*r.report_html);
  EXPECT_EQ(test::turkish_catalogue_keys_in(html), std::vector<std::string>{});
}

TEST(OutputFolder, ClaimTakesANewOrEmptyFolderAndSkipsEarlierResults) {
  test::TempDir d;
  const fs::path chosen = d.path() / "Corvane";
  EXPECT_EQ(core::claim_output_dir(chosen), chosen);  // new: created and claimed
  EXPECT_TRUE(fs::exists(chosen / core::JOB_MARKER));
  EXPECT_EQ(core::claim_output_dir(chosen), d.path() / "Corvane_2");
  // An empty folder made by the user is taken as it is.
  const fs::path empty = d.path() / "empty";
  fs::create_directory(empty);
  EXPECT_EQ(core::claim_output_dir(empty), empty);
  // A folder with an older job's report (no marker) holds results too.
  const fs::path old = d.path() / "old";
  fs::create_directory(old);
  std::ofstream(old / "Corvane_Report.html") << "x";
  EXPECT_EQ(core::claim_output_dir(old), d.path() / "old_2");
  // Unrelated files do not count as results.
  const fs::path other = d.path() / "other";
  fs::create_directory(other);
  std::ofstream(other / "notes.txt") << "x";
  EXPECT_EQ(core::claim_output_dir(other), other);
}

}  // namespace
}  // namespace corvane::pipeline
