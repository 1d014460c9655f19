// A converted raw log read back by the RINEX observation reader gives exactly the decoded epochs.
#include <gtest/gtest.h>

#include <cmath>

#include "rinex/obs_reader.h"
#include "rinex/rtcm_rinex.h"
#include "rinex/rtcm_stream.h"
#include "rtcm_builder.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

using test::frame;
using test::msm_payload;

// Builds four epochs across the end of a week, converts them, and compares the RINEX file with a
// direct decoding of the same log.
TEST(RtcmRinex, ReadBackGivesTheDecodedEpochs) {
  std::vector<std::uint8_t> log;
  for (int k = 0; k < 4; ++k) {
    // The four times are 604798, 604799, 0 and 1 s of the week.
    const auto ms = static_cast<std::uint32_t>(604798000 + 1000 * k) % 604800000u;
    const int lock = k == 2 ? 1 : 9;  // a falling lock-time indicator in the third epoch
    // The GPS message announces that more follow, so the epoch stays open for BeiDou. G30 has an
    // invalid code range and no strength, which leaves just its phase.
    test::append(log, frame(msm_payload(
                          1074, ms, true,
                          {{3,
                            72,
                            static_cast<std::uint32_t>(10 + k),
                            {{2, 7, 900 * k, lock, false, 44}, {10, 9, -70 * k, lock, k == 1, 35}}},
                           {30, 81, 1000, {{2, -16384, 5, 3, false, 0}}}})));
    // BeiDou time runs 14 s behind GPS time. Adding a week before subtracting keeps the unsigned
    // value from wrapping: time 0 becomes 604786000 ms.
    test::append(log,
                 frame(msm_payload(
                     1124, (ms + 604800000u - 14000u) % 604800000u, false,
                     {{13, 74, 33, {{2, 11, 12, 4, false, 30}, {14, 12, 13, 4, false, 31}}}})));
  }
  corvane::test::TempDir dir;
  corvane::test::write_file(dir / "a.RTK", std::string(log.begin(), log.end()));
  // The messages hold no week number. This time, shortly before the rollover, supplies it.
  const core::GPSTime approx(2300, 604000.0);
  ASSERT_EQ(convert_rtk_to_rinex(dir / "a.RTK", dir / "a.obs", approx, "DRONE 1"), 4);

  RtcmObsStream stream(dir / "a.RTK", approx);
  const auto decoded = stream.epochs();
  ObsReader reader(dir / "a.obs");
  EXPECT_TRUE(reader.header().warnings.empty());
  EXPECT_EQ(reader.header().marker_name, "DRONE 1");
  ASSERT_TRUE(reader.header().time_first);
  EXPECT_EQ(*reader.header().time_first, decoded.front().time);
  EpochObs e;
  std::size_t n = 0;
  for (; reader.next(e); ++n) {
    // Stops the test before an extra epoch in the file could index past the decoded ones.
    ASSERT_LT(n, decoded.size());
    const EpochObs& d = decoded[n];
    EXPECT_NEAR(e.time - d.time, 0.0, 1e-7);
    EXPECT_EQ(e.nsats(), d.nsats());
    std::size_t values = 0;
    for (const SatObs& s : d.sats)
      for (const CodedObs& co : d.obs(s)) {
        const ObsValue* v = e.find(s.sat, co.code);
        ASSERT_TRUE(v) << s.sat.str() << " " << co.code.str();
        // The file has three decimals, so rounding moves a value by at most half of 0.001.
        EXPECT_NEAR(v->value, co.obs.value, 0.0005 + 1e-9);
        EXPECT_EQ(v->lli, co.obs.lli);
        ++values;
      }
    std::size_t read_values = 0;
    // Each decoded value was found above, so equal totals prove that the file holds no additional
    // ones.
    for (const SatObs& s : e.sats) read_values += s.count;
    EXPECT_EQ(read_values, values);
  }
  EXPECT_EQ(n, decoded.size());
  EXPECT_EQ(reader.skipped_epochs(), 0);
  // The epochs cross the week boundary in order, BeiDou merged with GPS.
  EXPECT_EQ(decoded[2].time, core::GPSTime(2301, 0.0));
  EXPECT_TRUE(decoded[0].find("C13", "L7I"));
  // The half-cycle bit alone gives 3, as the lock indicator is still 9 here.
  EXPECT_EQ(decoded[1].find("G03", "L2W")->lli, 3);
  // The indicator fell from 9 to 1, which sets loss of lock.
  EXPECT_EQ(decoded[2].find("G03", "L1C")->lli, 1);
  EXPECT_FALSE(decoded[0].find("G30", "C1C"));
}

}  // namespace
}  // namespace corvane::rinex
