// The report of a real recording: the short static baseline solved as a flight with a trigger
// every 10 s. The document parses, loads nothing from elsewhere and shows the run's figures,
// including the GNSS block drawn from the real observations.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/frames.h"
#include "i18n/translator.h"
#include "pipeline/run.h"
#include "support/html_check.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(ReportRealData, StaticShortBaselineAsAFlight) {
  CORVANE_REQUIRE_REALDATA(data);
  const fs::path src = data / "static_short_baseline";
  test::TempDir d;
  // 2024-06-24 08:20:00 GPST is week 2320, 116400 s; a trigger every 10 s inside the 5 minutes.
  std::string mrk;
  int n = 0;
  for (double t = 116405.3; t < 116695.0; t += 10.0)
    mrk += fmt::format(
        "{}\t{:.6f}\t[2320]\t0.00,N\t0.00,E\t0.00,V\t35.134699010,Lat\t136.977575490,Lon\t"
        "104.863,Ellh\t0.02,0.02,0.04\t50,Q\n",
        ++n, t);
  test::write_file(d / "Flight_A_Timestamp.MRK", mrk);
  double lat = 0, lon = 0, h = 0;
  std::ifstream(src / "base_position.txt") >> lat >> lon >> h;

  MultiJob job;
  FlightSpec f;
  f.name = "Flight_A";
  f.rover_obs = src / "rover.obs";
  f.base_obs = src / "base.obs";
  f.base_marker_ecef = core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
  f.mrk_files = {d / "Flight_A_Timestamp.MRK"};
  job.flights = {f};
  job.nav_files = {src / "base.nav"};
  job.output_dir = d / "out";
  job.project_name = "static_short_baseline";
  const i18n::Translator t("en");
  const auto r = run_pipeline(job, t);
  ASSERT_TRUE(r.report_html);
  const std::string html = test::read_file(*r.report_html);
  EXPECT_LT(html.size(), 2'000'000u);
  const auto doc = test::parse_html(html);
  ASSERT_TRUE(doc.parsed);
  EXPECT_TRUE(doc.errors.empty()) << doc.errors.front();
  EXPECT_TRUE(doc.outside.empty()) << doc.outside.front();

  ASSERT_EQ(r.flights.size(), 1u);
  const auto& fr = r.flights[0];
  ASSERT_EQ(fr.events.size(), static_cast<std::size_t>(n));
  const auto rows = doc.table_after(t.tr("rep.flights_title"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], std::to_string(n));
  EXPECT_EQ(rows[1][2], fmt::format("{:.1f} min", fr.airborne_min));
  EXPECT_EQ(rows[1][5], fmt::format("{:.0f}%", 100.0 * fr.counts[ppk::FIXED] / fr.counts.total()));
  // A receiver on the ground 1 m from the base: about zero height and distance.
  EXPECT_NEAR(fr.mean_agl, 0.0, 1.0);
  EXPECT_LT(fr.baseline_m, 50.0);
  // The real observations give the GNSS block: satellite table and sky plot.
  EXPECT_NE(doc.text.find(t.tr("rep.sat_table")), std::string::npos);
  EXPECT_NE(doc.text.find(t.tr("rep.skyplot")), std::string::npos);
  EXPECT_FALSE(doc.table_after(t.tr("rep.gnss_quality")).empty());
}

}  // namespace
}  // namespace corvane::pipeline
