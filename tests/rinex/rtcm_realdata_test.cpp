// The RTCM 3 decoder and RINEX writer on logs of real receivers (../shared/data/rtcm3).
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/error.h"
#include "rinex/obs_reader.h"
#include "rinex/rtcm_rinex.h"
#include "rinex/rtcm_stream.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

namespace fs = std::filesystem;

// 2018-07-15 00:20 GPST, inside the first hour of the STR logs.
const core::GPSTime STR_TIME =
    core::GPSTime::from_datetime(core::make_datetime(2018, 7, 15, 0, 20));

// Converts a log that runs over a week boundary and reads the result back, checking that time
// moves strictly forward and that both weeks appear.
TEST(RtcmRealData, WeekRolloverLogConvertsInOrder) {
  CORVANE_REQUIRE_REALDATA(data);
  corvane::test::TempDir dir;
  const fs::path out = dir / "str24.obs";
  const int n = convert_rtk_to_rinex(data / "rtcm3" / "week-rollover-STR24.rtcm3", out, STR_TIME);
  EXPECT_GT(n, 1000);

  ObsReader reader(out);
  EXPECT_TRUE(reader.header().warnings.empty());
  std::set<char> systems;
  EpochObs e;
  std::optional<core::GPSTime> prev;
  int count = 0, one_second = 0;
  std::set<int> weeks;
  while (reader.next(e)) {
    ++count;
    weeks.insert(e.time.week());
    // The first epoch has no predecessor to compare with.
    if (prev) {
      ASSERT_GT(e.time - *prev, 0.0) << e.time.to_string();
      if (std::abs((e.time - *prev) - 1.0) < 1e-6) ++one_second;
    }
    prev = e.time;
    for (const SatObs& s : e.sats) {
      systems.insert(s.sat.system());
      const ObsValue* c1 = e.find(s, "C1C");
      if (c1 && s.sat.system() == 'G') {
        // A GPS code range in metres lies roughly between 19 000 and 27 000 km, so a wrong unit or
        // a wrong millisecond count shows up here.
        EXPECT_GT(c1->value, 1.9e7);
        EXPECT_LT(c1->value, 2.7e7);
      }
    }
  }
  EXPECT_EQ(reader.skipped_epochs(), 0);
  EXPECT_EQ(count, n);
  EXPECT_EQ(weeks, (std::set<int>{2009, 2010}));
  // There are count - 1 gaps, so at most four may differ from one second.
  EXPECT_GE(one_second, count - 5);
  EXPECT_EQ(systems, (std::set<char>{'C', 'E', 'G'}));
  // 2018-07-14 23:50:09 to 2018-07-15 00:09:02 GPST.
  ASSERT_TRUE(reader.header().time_first);
  // Day 6 of the week at 23:50:09 is 518400 + 85809 = 604209 s; 00:09:02 is 542 s into the next
  // week.
  EXPECT_NEAR(*reader.header().time_first - core::GPSTime(2009, 604209.0), 0.0, 2.0);
  EXPECT_NEAR(*prev - core::GPSTime(2010, 542.0), 0.0, 2.0);
}

TEST(RtcmRealData, Msm5LogsDecode) {
  CORVANE_REQUIRE_REALDATA(data);
  struct Case {
    const char* file;
    double step;
    std::set<char> systems;
  };
  for (const Case& c :
       {Case{"jenoba-jrr32m.rtcm3", 1.0, {'G'}}, Case{"piksi-5Hz.rtcm3", 0.2, {'C', 'E', 'G'}}}) {
    // The approximate time just picks the week. The checks below use time differences, so they
    // hold whatever week these logs were recorded in.
    RtcmObsStream s(data / "rtcm3" / c.file, STR_TIME);
    const auto epochs = s.epochs();
    ASSERT_GT(epochs.size(), 20u) << c.file;
    std::set<char> systems;
    for (std::size_t k = 0; k < epochs.size(); ++k) {
      for (const SatObs& sat : epochs[k].sats) systems.insert(sat.sat.system());
      if (k > 0) {
        EXPECT_NEAR(epochs[k].time - epochs[k - 1].time, c.step, 1e-6) << c.file << k;
      }
    }
    EXPECT_EQ(systems, c.systems) << c.file;
  }
}

// Covers three outcomes: a log without usable messages gives an error naming the file and leaves
// no output, a mixed log gives the part that can be decoded, and a cut log gives its complete
// frames.
TEST(RtcmRealData, OtherLogsConvertOrFailCleanly) {
  CORVANE_REQUIRE_REALDATA(data);
  corvane::test::TempDir dir;
  // MSM7, GLONASS and legacy messages only: nothing to decode.
  for (const char* f :
       {"msm7.rtcm", "sept.rtcm", "mixed-msm-legacy.rtcm", "leica.rtcm", "testglo.rtcm3",
        "GMSD7_20121014.rtcm3", "missing-beidou-STR17.rtcm3", "week-rollover-STR17.rtcm3"}) {
    try {
      convert_rtk_to_rinex(data / "rtcm3" / f, dir / "x.obs", STR_TIME);
      // Records the failure without leaving the test, so the remaining logs are still tried.
      ADD_FAILURE() << f << " decoded something";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(f) + ": no MSM observations decoded (not a supported RTCM3 stream?)");
    }
    EXPECT_FALSE(fs::exists(dir / "x.obs"));
  }
  // Logs with MSM4 among other messages, and one with dropped packets.
  for (const char* f :
       {"switch-legacy-msm-legacy-msm.rtcm", "trimble.rtcm", "dropped-packets-STR24.rtcm3"}) {
    const fs::path out = dir / (std::string(f) + ".obs");
    // The count returned is the number of epochs written.
    EXPECT_GT(convert_rtk_to_rinex(data / "rtcm3" / f, out, STR_TIME), 50) << f;
    ObsReader reader(out);
    EXPECT_TRUE(reader.header().warnings.empty()) << f;
    // Other messages in these logs must not bring in a system outside GPS, Galileo and BeiDou.
    for (const auto& [sys, codes] : reader.header().obs_types)
      EXPECT_NE(std::string("GEC").find(sys), std::string::npos) << f << " " << sys;
  }
  // A log cut in the middle of a frame converts what is complete.
  std::ifstream in(data / "rtcm3" / "week-rollover-STR24.rtcm3", std::ios::binary);
  // The length is fixed in bytes, without regard to frame boundaries.
  std::string head(200001, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  corvane::test::write_file(dir / "cut.rtcm3", head);
  const int n = convert_rtk_to_rinex(dir / "cut.rtcm3", dir / "cut.obs", STR_TIME);
  // The whole log gives more than 1000 epochs, so the upper bound confirms that the cut took
  // effect.
  EXPECT_GT(n, 100);
  EXPECT_LT(n, 300);
}

}  // namespace
}  // namespace corvane::rinex
