// The base position of a batch job on a real recording: the short static baseline laid out as a
// flight (rover and a trigger file in a flight folder, base and navigation in a base folder).
// A base header moved by 20 m must be reported as not surveyed; the surveyed base position given
// by the user must put every trigger on the rover's surveyed point.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "app/modes.h"
#include "core/frames.h"
#include "i18n/translator.h"
#include "pipeline/integrity.h"
#include "pipeline/prepare.h"
#include "pipeline/run.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Surveyed positions of the recording (its README).
constexpr double kBaseLat = 35.134707705, kBaseLon = 136.977577939, kBaseH = 104.853;
constexpr double kRoverLat = 35.13469901, kRoverLon = 136.97757549, kRoverH = 104.8626;

core::Vec3 llh(double lat, double lon, double h) {
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

// The survey folder, with the base header's approximate position moved by `shift` (ECEF, m).
fs::path lay_out(const fs::path& data, const test::TempDir& d, const core::Vec3& shift) {
  const fs::path src = data / "static_short_baseline";
  const fs::path root = d / "survey";
  fs::create_directories(root / "Flight_A");
  fs::create_directories(root / "GNSS_Base");
  fs::copy_file(src / "rover.obs", root / "Flight_A" / "rover.obs");
  fs::copy_file(src / "base.nav", root / "GNSS_Base" / "base.nav");
  std::string base = test::read_file(src / "base.obs");
  const auto at = base.find("APPROX POSITION XYZ");
  const auto line = base.rfind('\n', at) + 1;
  std::istringstream in(base.substr(line, 42));
  core::Vec3 xyz;
  in >> xyz[0] >> xyz[1] >> xyz[2];
  xyz += shift;
  base.replace(line, 42, fmt::format("{:14.4f}{:14.4f}{:14.4f}", xyz[0], xyz[1], xyz[2]));
  test::write_file(root / "GNSS_Base" / "base.obs", base);
  // 2024-06-24 08:20:00 GPST is week 2320, 116400 s; a trigger every 10 s inside the 5 minutes.
  std::string mrk;
  int n = 0;
  for (double t = 116405.3; t < 116695.0; t += 10.0)
    mrk += fmt::format(
        "{}\t{:.6f}\t[2320]\t0.00,N\t0.00,E\t0.00,V\t{:.9f},Lat\t{:.9f},Lon\t{:.3f},Ellh\t"
        "0.02,0.02,0.04\t50,Q\n",
        ++n, t, kRoverLat, kRoverLon, kRoverH);
  test::write_file(root / "Flight_A" / "Flight_A_Timestamp.MRK", mrk);
  return root;
}

TEST(BasePositionRealData, HeaderMovedBy20mIsReportedAsNotSurveyed) {
  CORVANE_REQUIRE_REALDATA(data);
  test::TempDir d;
  CliOptions o;
  o.process = lay_out(data, d, core::Vec3(12.0, -16.0, 0.0)).string();  // 20 m
  o.out = (d / "out").string();
  std::ostringstream out, err;
  auto job = prepare_batch_job(o, out, err);
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->flights.size(), 1u) << err.str();
  EXPECT_NE(out.str().find("    base position: from the base file's header\n"), std::string::npos)
      << out.str();
  const pipeline::ProgressFn no_progress;
  pipeline::Progress progress(no_progress);
  const auto prep = pipeline::prepare_job(*job, progress);
  const auto& found = prep.flights[0].integrity;
  const auto* base = pipeline::find_finding(found, pipeline::IntegrityCheck::BasePosition);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->outcome, pipeline::IntegrityOutcome::Warning) << base->text.en;
  EXPECT_NE(base->text.en.find("it is not a surveyed position"), std::string::npos);
  EXPECT_NEAR(*pipeline::figure(*base, "distance_m"), 20.0, 5.0);
  // The real receivers' stamps fit the satellites.
  for (auto which : {pipeline::IntegrityCheck::BaseTime, pipeline::IntegrityCheck::RoverTime}) {
    const auto* t = pipeline::find_finding(found, which);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->outcome, pipeline::IntegrityOutcome::Passed) << t->text.en;
  }
  EXPECT_TRUE(prep.flights[0].solve);
}

TEST(BasePositionRealData, SurveyedBaseGivenByTheUserPutsEveryTriggerOnTheRoverTruth) {
  CORVANE_REQUIRE_REALDATA(data);
  test::TempDir d;
  CliOptions o;
  o.process = lay_out(data, d, core::Vec3(12.0, -16.0, 0.0)).string();
  const auto parsed = parse_command_line(
      {"--process", *o.process, "--base-llh", fmt::format("{},{},{}", kBaseLat, kBaseLon, kBaseH)});
  ASSERT_EQ(parsed.mode, Mode::Process) << parsed.text;
  std::ostringstream out, err;
  auto job = prepare_batch_job(parsed.options, out, err);
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(job->flights.size(), 1u) << err.str();
  EXPECT_NE(out.str().find("    base position: given on the command line\n    mark: "
                           "35.134707705, 136.977577939, 104.853 m"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(err.str().find("warning:"), std::string::npos) << err.str();

  const auto r = pipeline::run_pipeline(*job, i18n::default_translator());
  ASSERT_EQ(r.flights.size(), 1u);
  const auto& fr = r.flights[0];
  ASSERT_EQ(fr.events.size(), 29u);
  const core::Vec3 truth = llh(kRoverLat, kRoverLon, kRoverH);
  double worst = 0.0;
  for (const auto& e : fr.events) {
    EXPECT_EQ(e.status, ppk::FIXED) << e.seq;
    const double miss = (llh(e.lat, e.lon, e.height_ell) - truth).norm();
    worst = std::max(worst, miss);
    EXPECT_LT(miss, 0.02) << "trigger " << e.seq;
  }
  std::cout << fmt::format("[ measured ] worst trigger distance to the rover truth: {:.1f} mm\n",
                           worst * 1000.0);
  // Every check of the whole flight passes, the aircraft's (here the surveyed) positions too.
  ASSERT_EQ(fr.integrity.size(), 4u);
  for (const auto& c : fr.integrity)
    EXPECT_EQ(c.outcome, pipeline::IntegrityOutcome::Passed) << c.text.en;
}

}  // namespace
}  // namespace corvane::app
