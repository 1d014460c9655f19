// The report stage on the sample survey (three flights, one base, photos): the report is written
// by the run, holds the run's own figures, stands alone, stays small, and a second report gets a
// new name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crs.h"
#include "i18n/translator.h"
#include "pipeline/kml_stage.h"
#include "pipeline/progress.h"
#include "pipeline/report_stage.h"
#include "pipeline/run.h"
#include "pipeline/worker.h"
#include "report/report.h"
#include "selftest/sample_survey.h"
#include "support/html_check.h"
#include "support/kml_check.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

class SampleReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_worker_executable(test::corvane_exe());
    dir_ = new test::TempDir();
    const auto survey = selftest::generate_sample_survey(dir_->path() / "survey");
    job_ = new MultiJob();
    for (const auto& f : survey.flights) {
      FlightSpec s;
      s.name = f.name;
      s.rover_obs = f.rover_obs;
      s.base_obs = survey.base_obs;
      s.base_marker_ecef = survey.scenario.base_pos;
      s.base_marker_name = "BAZ-Ş1";
      s.mrk_files = {f.mrk};
      s.photos = f.photos;
      job_->flights.push_back(s);
    }
    // One photo that cannot be tagged, so that the report lists a skipped photo.
    const fs::path bad = dir_->path() / "survey" / "NOT_A_PHOTO.JPG";
    test::write_file(bad, "this is not a JPEG");
    job_->flights[0].photos.push_back(bad);
    job_->nav_files = {survey.nav};
    job_->output_dir = dir_->path() / "out";
    job_->project_name = "Örnek <Proje>";
    job_->engine.systems = "G";
    i18n::Translator tr("tr");
    result_ = new MultiResult(run_pipeline(*job_, tr));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete job_;
    delete dir_;
  }
  static test::TempDir* dir_;
  static MultiJob* job_;
  static MultiResult* result_;
};
test::TempDir* SampleReport::dir_ = nullptr;
MultiJob* SampleReport::job_ = nullptr;
MultiResult* SampleReport::result_ = nullptr;

TEST_F(SampleReport, TheRunWritesItAndItHoldsTheRunsFigures) {
  const MultiResult& r = *result_;
  ASSERT_FALSE(r.cancelled);
  ASSERT_TRUE(r.report_html);
  EXPECT_EQ(*r.report_html, job_->output_dir / "Corvane_Report.html");
  const std::string html = test::read_file(*r.report_html);
  EXPECT_LT(html.size(), 2'000'000u);
  const auto doc = test::parse_html(html);
  ASSERT_TRUE(doc.parsed);
  EXPECT_TRUE(doc.errors.empty()) << doc.errors.front();
  EXPECT_TRUE(doc.outside.empty()) << doc.outside.front();
  EXPECT_EQ(doc.lang, "tr");
  EXPECT_NE(doc.text.find("Örnek <Proje>"), std::string::npos);

  const i18n::Translator t("tr");
  ASSERT_EQ(r.flights.size(), 3u);
  const auto rows = doc.table_after(t.tr("rep.flights_title"));
  ASSERT_EQ(rows.size(), 1u + r.flights.size());
  for (std::size_t i = 0; i < r.flights.size(); ++i) {
    const FlightResult& fr = r.flights[i];
    SCOPED_TRACE(fr.name);
    // The run filled the flight figures.
    EXPECT_GT(fr.airborne_min, 1.0);
    EXPECT_GT(fr.mean_agl, 10.0);
    EXPECT_GT(fr.baseline_m, 0.0);
    const std::vector<std::string> want = {
        " " + fr.name,
        // Photos tagged of the flight's photos, beside the epoch shares.
        fmt::format("{} / {}", fr.photos_tagged, fr.photos_total),
        fmt::format("{:.1f} dk", fr.airborne_min), fmt::format("{:.0f} m", fr.mean_agl),
        fmt::format("{:.2f} km", fr.baseline_m / 1000.0),
        // Turkish writes the per cent sign first.
        fmt::format("%{:.0f}", 100.0 * fr.counts[ppk::FIXED] / fr.counts.total()),
        fmt::format("{:.1f}", fr.mean_pdop), "BAZ-Ş1"};
    EXPECT_EQ(rows[i + 1], want);
  }
  // Status totals, tagged and culled copies as the run counted them.
  const auto& c = r.counts;
  for (const auto& [status, key] :
       {std::pair{ppk::FIXED, "rep.fixed"}, std::pair{ppk::FLOAT, "rep.float"},
        std::pair{ppk::SINGLE, "rep.single"}})
    EXPECT_NE(doc.text.find(fmt::format("%{:.1f}{} — {}", 100.0 * c[status] / c.total(), t.tr(key),
                                        c[status])),
              std::string::npos)
        << key;
  ASSERT_TRUE(r.tags);
  const auto summary = doc.table_after(t.tr("rep.summary"));
  EXPECT_EQ(summary[10], (std::vector<std::string>{t.tr("rep.tagged_photos"),
                                                   std::to_string(r.tags->tagged.size())}));
  EXPECT_EQ(summary[11], (std::vector<std::string>{t.tr("rep.culled_photos"),
                                                   std::to_string(r.tags->culled.size())}));
  ASSERT_EQ(r.tags->skipped.size(), 1u);
  const auto skipped = doc.table_after(t.tr("rep.skipped_photos") + " (1)");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[1],
            (std::vector<std::string>{"NOT_A_PHOTO.JPG",
                                      t.tr(photos::skip_reason_key(r.tags->skipped[0].second))}));
  // One base file for all three flights: one row naming every flight.
  const auto bases = doc.table_after(t.tr("rep.base_info"));
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(bases[1].back(),
            r.flights[0].name + ", " + r.flights[1].name + ", " + r.flights[2].name);
  // Every flight has its GNSS block (three flights: with titles).
  for (const auto& fr : r.flights)
    EXPECT_NE(html.find("</span> " + fr.name + "</h3>"), std::string::npos) << fr.name;
}

TEST_F(SampleReport, TheRunsPreviewIsWrittenButATinyBlockStaysOutOfTheReport) {
  const fs::path preview = job_->output_dir / "Corvane_Orto_Onizleme.jpg";
  ASSERT_TRUE(fs::exists(preview));
  const std::string jpeg = test::read_file(preview);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // The sample's photos cover a block under three photo widths across: a mosaic of it shows
  // nothing a reader could use, so the report leaves the picture out and says why.
  const std::string html = test::read_file(*result_->report_html);
  const auto doc = test::parse_html(html);
  const i18n::Translator t("tr");
  EXPECT_NE(std::find(doc.h2.begin(), doc.h2.end(), t.tr("rep.ortho_preview")), doc.h2.end());
  EXPECT_NE(doc.text.find(t.tr("rep.ortho_preview_small", {{"file", "Corvane_Orto_Onizleme.jpg"}})),
            std::string::npos);
  EXPECT_EQ(html.find("data:image/jpeg;base64,"), std::string::npos);
}

TEST_F(SampleReport, ASecondReportGetsANewNameAndListsTheWarnings) {
  MultiResult r = *result_;
  const std::string first = test::read_file(*result_->report_html);
  r.warnings = {"KML export failed: disk full"};
  const i18n::Translator en("en");
  const fs::path p = report_stage(*job_, r, en, 12.0);
  EXPECT_EQ(p, job_->output_dir / "Corvane_Report_2.html");
  EXPECT_EQ(r.report_html, p);
  EXPECT_EQ(test::read_file(*result_->report_html), first);
  const auto doc = test::parse_html(test::read_file(p));
  EXPECT_EQ(doc.lang, "en");
  ASSERT_FALSE(doc.h2.empty());
  EXPECT_EQ(doc.h2.front(), en.tr("gen.warning"));
  EXPECT_NE(doc.text.find("KML export failed: disk full"), std::string::npos);
  EXPECT_NE(doc.text.find(en.tr("rep.env_none")), std::string::npos);
}

// The chosen coordinate system is named in the report's language: PROJ's names as PROJ gives
// them, the rest of the line from the catalogue.
TEST_F(SampleReport, TheCoordinateSystemLineInTheReportsLanguage) {
  MultiJob job = *job_;
  auto crs = core::open_crs("EPSG:32635");
  ASSERT_TRUE(crs);
  job.crs = *crs;
  for (const char* lang : {"tr", "en"}) {
    MultiResult r = *result_;
    const i18n::Translator t(lang);
    const auto doc = test::parse_html(test::read_file(report_stage(job, r, t, 12.0)));
    EXPECT_NE(doc.text.find("WGS 84 / UTM zone 35N (EPSG:32635), E/N " +
                            std::string(lang == std::string("tr") ? "metre cinsinden; dönüşüm: "
                                                                  : "in metre; operation: ")),
              std::string::npos)
        << lang;
    EXPECT_EQ(doc.text.find(lang == std::string("tr") ? "operation:" : "dönüşüm:"),
              std::string::npos)
        << lang;
  }
}

TEST_F(SampleReport, TheCoverageMapOfTheSurveyAndItsFailure) {
  // The footprints of the sample photos' camera, one area per flight block, a route per flight
  // and every trigger as a camera point.
  MultiResult r = *result_;
  r.warnings.clear();
  const i18n::Translator en("en");
  const ProgressFn none;
  kml_stage(*job_, r, en, Progress(none));
  ASSERT_TRUE(r.kml) << (r.warnings.empty() ? "" : r.warnings[0]);
  EXPECT_EQ(r.kml->filename(), "Örnek <Proje>_kapsama.kml");
  const auto d = test::parse_kml(test::read_file(*r.kml));
  ASSERT_TRUE(d.parsed);
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  const auto* cams = d.folder("Camera Positions");
  ASSERT_NE(cams, nullptr);
  EXPECT_EQ(cams->placemarks.size(), result_->total_events());
  EXPECT_EQ(d.folder("Flight Routes (meta)")->placemarks.size(), result_->flights.size());
  const auto* cover = d.folder("Coverage Area (approx.)");
  ASSERT_NE(cover, nullptr);
  EXPECT_GE(cover->placemarks.at(0).polygons, 1u);

  // An output folder that is a file: a warning, and the job goes on.
  MultiJob broken = *job_;
  broken.output_dir = dir_->path() / "survey" / "NOT_A_PHOTO.JPG";
  MultiResult r2 = *result_;
  r2.warnings.clear();
  kml_stage(broken, r2, en, Progress(none));
  EXPECT_FALSE(r2.kml);
  ASSERT_EQ(r2.warnings.size(), 1u);
  EXPECT_EQ(r2.warnings[0].rfind("KML export failed: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::pipeline
