// The headless job on a real recording laid out as a surveyor copies it: the short static
// baseline's rover in a flight folder with a trigger file written here, its base and navigation
// file in a base folder. The flight must be found, paired, solved and its triggers positioned.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/modes.h"
#include "core/frames.h"
#include "i18n/translator.h"
#include "pipeline/run.h"
#include "support/test_support.h"

namespace corvane::app {
namespace {

using namespace corvane::pipeline;

namespace fs = std::filesystem;

TEST(PipelineRealData, ShortBaselineLaidOutAsAFlightIsFoundPairedAndSolved) {
  CORVANE_REQUIRE_REALDATA(data);
  const fs::path src = data / "static_short_baseline";
  test::TempDir d;
  const fs::path root = d / "survey";
  fs::create_directories(root / "Flight_A");
  fs::create_directories(root / "GNSS_Base");
  fs::copy_file(src / "rover.obs", root / "Flight_A" / "rover.obs");
  fs::copy_file(src / "base.obs", root / "GNSS_Base" / "base.obs");
  fs::copy_file(src / "base.nav", root / "GNSS_Base" / "base.nav");

  // 2024-06-24 08:20:00 GPST is week 2320, 116400 s; a trigger every 10 s inside the 5 minutes.
  const double lat = 35.13469901, lon = 136.97757549, h = 104.8626;
  std::string mrk;
  int triggers = 0;
  for (double t = 116405.3; t < 116695.0; t += 10.0)
    mrk += fmt::format(
        "{}\t{:.6f}\t[2320]\t0.00,N\t0.00,E\t0.00,V\t{:.9f},Lat\t{:.9f},Lon\t{:.3f},Ellh\t"
        "0.02,0.02,0.04\t50,Q\n",
        ++triggers, t, lat, lon, h);
  test::write_file(root / "Flight_A" / "Flight_A_Timestamp.MRK", mrk);

  CliOptions o;
  o.process = root.string();
  std::ostringstream out, err;
  auto job = prepare_batch_job(o, out, err);
  ASSERT_TRUE(job.has_value()) << err.str();
  ASSERT_EQ(job->flights.size(), 1u) << out.str() << err.str();
  EXPECT_EQ(job->flights[0].name, "Flight_A");
  ASSERT_TRUE(job->flights[0].base_obs.has_value());
  EXPECT_EQ(job->flights[0].base_obs->filename(), "base.obs");
  EXPECT_EQ(job->nav_files.size(), 1u);

  auto r = run_pipeline(*job, i18n::default_translator());
  ASSERT_EQ(r.flights.size(), 1u);
  const auto& fr = r.flights[0];
  ASSERT_GE(fr.solutions.size(), 300u);
  EXPECT_GT(fr.counts[ppk::FIXED], 0.9 * static_cast<double>(fr.solutions.size()));
  ASSERT_EQ(fr.events.size(), static_cast<std::size_t>(triggers));
  // Both antennas stand still: every trigger lies on the rover's surveyed point, moved as the base
  // is from its surveyed point to its header position (the position a batch job uses).
  const core::Vec3 base_truth =
      core::geodetic_to_ecef(35.134707705 * core::DEG2RAD, 136.977577939 * core::DEG2RAD, 104.853);
  const core::Vec3 truth = core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h) -
                           base_truth + job->flights[0].base_marker_ecef;
  for (const auto& e : fr.events) {
    EXPECT_EQ(e.status, ppk::FIXED) << e.seq;
    const core::Vec3 p =
        core::geodetic_to_ecef(e.lat * core::DEG2RAD, e.lon * core::DEG2RAD, e.height_ell);
    EXPECT_LT((p - truth).norm(), 0.05) << "trigger " << e.seq;
  }
}

}  // namespace
}  // namespace corvane::app
