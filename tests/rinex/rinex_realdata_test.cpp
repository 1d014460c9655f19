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
    EXPECT_EQ(h.glonass_fcn.size(), 8u) << name;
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
    EXPECT_EQ(n, 301) << name;
    EXPECT_EQ(r.skipped_epochs(), 0) << name;
    EXPECT_EQ(first, *h.time_first);
    EXPECT_DOUBLE_EQ(last - first, 300.0);
    EXPECT_EQ(systems, (std::set<char>{'G', 'R', 'E', 'C', 'J'})) << name;
  }
}

}  // namespace
}  // namespace corvane::rinex
