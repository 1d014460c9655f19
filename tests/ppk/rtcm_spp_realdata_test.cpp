// Code positions from a raw RTCM 3 log converted to RINEX: the station's decoded pseudoranges and
// its own broadcast ephemerides must put it where its reference-station message says it stands,
// on both sides of the GPS week boundary the log crosses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "rinex/rtcm_rinex.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

namespace fs = std::filesystem;
using core::Vec3;

TEST(RtcmSppRealData, WeekRolloverStationWithinFiveMetres) {
  CORVANE_REQUIRE_REALDATA(data);
  const fs::path dir = data / "rtcm3";
  corvane::test::TempDir tmp;
  const fs::path obs = tmp / "str24.obs";
  // Inside the first hour of the log (2018-07-14 23:50 to 2018-07-15 00:09 GPST).
  const auto approx = core::GPSTime::from_datetime(core::make_datetime(2018, 7, 15, 0, 20));
  const int written = rinex::convert_rtk_to_rinex(dir / "week-rollover-STR24.rtcm3", obs, approx);
  ASSERT_GT(written, 1000);
  const rinex::NavData nav = rinex::read_nav(dir / "week-rollover-STR24.nav");
  // Antenna reference point of STR24 from its message 1006.
  const Vec3 arp(-4467074.3577, 2683011.9038, -3667008.2845);

  rinex::ObsReader reader(obs);
  rinex::EpochObs ep;
  int epochs = 0, valid = 0, within = 0;
  double worst = 0.0;
  std::set<int> weeks;
  while (reader.next(ep)) {
    ++epochs;
    const SppSolution sol = solve_spp(ep, nav);
    if (!sol.valid) continue;
    ++valid;
    weeks.insert(ep.time.week());
    const double err = (sol.position - arp).norm();
    worst = std::max(worst, err);
    if (err <= 5.0) ++within;
  }
  EXPECT_EQ(epochs, written);
  EXPECT_EQ(valid, epochs);
  EXPECT_EQ(within, valid);
  EXPECT_EQ(weeks, (std::set<int>{2009, 2010}));
  std::printf("STR24: %d epochs, %d valid, largest error %.2f m\n", epochs, valid, worst);
}

}  // namespace
}  // namespace corvane::ppk
