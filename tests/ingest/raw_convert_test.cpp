// Raw rover log choice, its error texts and the ASCII marker names of converted files.
#include <gtest/gtest.h>

#include "ingest/raw_convert.h"
#include "support/test_support.h"

namespace corvane::ingest {
namespace {

TEST(RawConvert, MarkerNamesAreAscii) {
  EXPECT_EQ(ascii_marker_name("Uçuş_1"), "Ucus_1");
  EXPECT_EQ(ascii_marker_name("İĞÜŞÖÇığüşöç"), "IGUSOCigusoc");
  EXPECT_EQ(ascii_marker_name("Flug_ä€"), "Flug___");
  EXPECT_EQ(ascii_marker_name("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "ABCDEFGHIJKLMNOPQRST");
}

TEST(RawConvert, LogChoiceAndErrors) {
  test::TempDir d;
  const auto cache = d / "_rtcm_cache";
  // Only a .rtk log and an observation file: nothing to do.
  auto none = convert_raw_rover_paths({d / "y.rtk"}, {d / "a.MRK"}, "F", cache, true);
  EXPECT_FALSE(none.first);
  EXPECT_FALSE(none.second);
  EXPECT_FALSE(convert_raw_rover_paths({d / "z.ubx"}, {}, "F", cache).second);

  auto no_mrk = convert_raw_rover_paths({d / "x.BIN"}, {}, "F", cache, true);
  ASSERT_TRUE(no_mrk.second);
  EXPECT_EQ(*no_mrk.second, "x.BIN: no .MRK to anchor the GPS week");

  test::write_file(d / "empty.MRK", "");
  auto no_events = convert_raw_rover_paths({d / "y.rtk"}, {d / "empty.MRK"}, "F", cache);
  ASSERT_TRUE(no_events.second);
  EXPECT_EQ(*no_events.second, "y.rtk: empty.MRK has no readable events");
}

}  // namespace
}  // namespace corvane::ingest
