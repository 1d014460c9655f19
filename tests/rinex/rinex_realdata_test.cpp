/*
 * Reads recorded RINEX files through the full parser and checks the result against known facts
 * about the recordings, such as header contents, epoch counts, time spans and constellations.
 * Observation files are read in sequence, and the version 2 ones also from last epoch to first
 * through an index, with the sequential read as reference. Navigation files are merged into one
 * set, from which an ephemeris is then selected by time.
 */
#include <gtest/gtest.h>

#include <set>

#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

TEST(RinexRealData, ObservationFilesReadCompletely) {
  CORVANE_REQUIRE_REALDATA(data);
  for (const char* name : {"rover.obs", "base.obs"}) {
    ObsReader r(data / "static_short_baseline" / name);
    const RinexHeader& h = r.header();
    EXPECT_DOUBLE_EQ(h.version, 3.04);
    for (char sys : {'G', 'R', 'E', 'C', 'J'}) {
      ASSERT_NE(h.types_for(sys), nullptr) << name << " " << sys;
      EXPECT_FALSE(h.types_for(sys)->empty());
    }
    EXPECT_EQ(h.types_for('G')->size(), 17u);
    EXPECT_TRUE(h.approx_xyz.has_value());
    EXPECT_GE(h.glonass_fcn.size(), 8u) << name;
    EpochObs ep;
    int n = 0;
    std::set<char> systems;
    core::GPSTime first, last;
    while (r.next(ep)) {
      if (n == 0) first = ep.time;
      last = ep.time;
      ++n;
      ASSERT_GT(ep.nsats(), 20u);
      for (const auto& s : ep.sats) systems.insert(s.sat.system());
    }
    // Both ends of the span count: 300 s at one epoch per second give 300 + 1 = 301 epochs.
    EXPECT_EQ(n, 301) << name;
    EXPECT_EQ(r.skipped_epochs(), 0) << name;
    EXPECT_EQ(first, *h.time_first);
    EXPECT_DOUBLE_EQ(last - first, 300.0);
    EXPECT_EQ(systems, (std::set<char>{'G', 'R', 'E', 'C', 'J'})) << name;
  }
}

// Version 2 files (continuation lines, satellite lists) walked back from their index, never held,
// give the epochs a plain read gives.
TEST(RinexRealData, Version2FilesWalkedBackwardFromTheirIndex) {
  CORVANE_REQUIRE_REALDATA(data);
  for (const auto& file :
       {data / "medium_baseline" / "07590920.05o", data / "long_baseline_51km" / "GARR0770.10o"}) {
    const auto all = read_all_epochs(file);
    const ObsEpochIndex index(file, 0);
    ASSERT_EQ(index.size(), all.size()) << file;
    ObsEpochWalk back(index, true);
    // The test k-- > 0 compares before it decrements, so the body sees size - 1 down to 0 and the
    // unsigned index is never used after wrapping.
    for (std::size_t k = all.size(); k-- > 0;) {
      const EpochObs* e = back.next();
      ASSERT_NE(e, nullptr) << file << " " << k;
      ASSERT_EQ(e->time, all[k].time) << file << " " << k;
      ASSERT_EQ(e->values.size(), all[k].values.size()) << file << " " << k;
      for (std::size_t i = 0; i < e->values.size(); ++i)
        ASSERT_EQ(e->values[i].obs.value, all[k].values[i].obs.value) << file << " " << k;
    }
    EXPECT_EQ(back.next(), nullptr);
  }
}

TEST(RinexRealData, NavigationFilesGiveAllConstellations) {
  CORVANE_REQUIRE_REALDATA(data);
  const NavData nav = read_nav_files(
      {data / "static_short_baseline" / "base.nav", data / "rtcm3" / "week-rollover-STR24.nav"});
  // The message is evaluated only when the check fails, and then warnings has a first entry for
  // front() to return.
  EXPECT_TRUE(nav.warnings.empty()) << nav.warnings.front();
  std::set<char> systems;
  for (const auto& [sat, list] : nav.kepler) systems.insert(sat.system());
  for (const auto& [sat, list] : nav.glonass) systems.insert(sat.system());
  for (char sys : {'G', 'R', 'E', 'C', 'J'}) EXPECT_TRUE(systems.count(sys)) << sys;
  EXPECT_EQ(nav.iono_alpha.size(), 4u);
  // The short-baseline file holds an ephemeris for every GPS satellite seen at 08:20.
  const auto t = *gps_time_from_calendar(2024, 6, 24, 8, 22, 0.0);
  const KeplerEphemeris* g = nav.select_kepler("G05", t);
  ASSERT_NE(g, nullptr);
  // The square of 5153.6 is about 26 560 000 m, the semi-major axis of a GPS orbit.
  EXPECT_NEAR(g->sqrt_a, 5153.6, 0.1);
  EXPECT_EQ(g->toe_gps->week(), 2320);
  // RINEX gives GLONASS positions in kilometres, so a missed conversion to metres would leave
  // about 25 500 here and fail.
  for (const auto& [sat, list] : nav.glonass)
    for (const auto& r : list) EXPECT_GT(r.pos.norm(), 2.0e7) << sat.view();
}

}  // namespace
}  // namespace corvane::rinex
