// The worker messages and the engine option table: what goes through a worker comes back equal.
#include <gtest/gtest.h>

#include "pipeline/wire.h"
#include "rinex/nav.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

TEST(Wire, NavigationPoolAndEngineOptionsSurviveTheWorkerMessages) {
  test::TempDir d;
  // The pool comes from a generated flight folder, so the test needs no recorded data. The folder
  // lives in the temporary directory d.
  const auto sc = selftest::generate(d / "f", 30.0);
  const rinex::NavData nav = rinex::read_nav(sc.folder / "BRDC.nav");
  // An empty pool would pass the loop below without comparing a thing.
  ASSERT_GT(nav.satellite_count(), 0u);
  const auto cbor = nlohmann::json::to_cbor(to_json(nav));
  const rinex::NavData back = nav_from_json(nlohmann::json::from_cbor(cbor));
  // Equal map sizes, together with at() finding each satellite below, mean that none was lost and
  // none was added.
  ASSERT_EQ(back.kepler.size(), nav.kepler.size());
  for (const auto& [sat, list] : nav.kepler) {
    const auto& other = back.kepler.at(sat);
    // This must stop the test on a mismatch, since other is indexed up to list.size() below.
    ASSERT_EQ(other.size(), list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(other[k].toc, list[k].toc);
      EXPECT_EQ(other[k].sqrt_a, list[k].sqrt_a);  // bit for bit
      EXPECT_EQ(other[k].toe_gps, list[k].toe_gps);
    }
  }
  EXPECT_EQ(back.iono_alpha, nav.iono_alpha);

  ppk::EngineConfig c;
  c.ratio_threshold = 2.75;
  c.exclude_from_fix = "RC";
  const auto c2 =
      engine_config_from_json(nlohmann::json::from_cbor(nlohmann::json::to_cbor(to_json(c))));
  // The options are compared in their JSON form, so the check covers the fields to_json writes.
  EXPECT_EQ(to_json(c2), to_json(c));
}

TEST(Wire, UserEngineOptionsComeFromTheSettingsByName) {
  ppk::EngineConfig c;
  // One call mixes accepted, wrongly typed and foreign keys: a bad entry must neither throw nor
  // keep the others from being applied.
  apply_user_engine_options({{"systems", "GE"},
                             {"elevation_mask_deg", 15},
                             {"ratio_threshold", "high"},  // wrong type: left as it is
                             {"ratio_dynamic", true},
                             {"phase_sigma", 1.0},  // not a user option: left as it is
                             {"language", "en"}},
                            c);
  EXPECT_EQ(c.systems, "GE");
  // The settings hold the JSON integer 15, which must be accepted for this option.
  EXPECT_EQ(c.elevation_mask_deg, 15.0);
  EXPECT_EQ(c.ratio_threshold, ppk::EngineConfig{}.ratio_threshold);
  EXPECT_TRUE(c.ratio_dynamic);
  EXPECT_EQ(c.phase_sigma, ppk::EngineConfig{}.phase_sigma);
}

}  // namespace
}  // namespace corvane::pipeline
