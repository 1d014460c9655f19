#include "mark/mrk.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::mark {
namespace {

const char* LINE_M3E =
    "1\t441327.584390\t[2186]\t    23,N\t   -12,E\t   196,V\t39.90849580,Lat\t116.34062750,Lon\t"
    "56.634,Ellh\t0.013554, 0.012361, 0.025046\t50,Q";

TEST(Mrk, FullLineAllFields) {
  const auto ev = parse_mrk(LINE_M3E, std::nullopt);
  ASSERT_EQ(ev.size(), 1u);
  const TriggerEvent& e = ev[0];
  EXPECT_EQ(e.seq, 1);
  EXPECT_EQ(e.time.week(), 2186);
  EXPECT_DOUBLE_EQ(e.time.tow(), 441327.584390);
  EXPECT_DOUBLE_EQ(e.offset_nev_m.x(), 0.023);
  EXPECT_DOUBLE_EQ(e.offset_nev_m.y(), -0.012);
  EXPECT_DOUBLE_EQ(e.offset_nev_m.z(), 0.196);
  EXPECT_DOUBLE_EQ(*e.lat, 39.90849580);
  EXPECT_DOUBLE_EQ(*e.lon, 116.34062750);
  EXPECT_DOUBLE_EQ(*e.height, 56.634);
  ASSERT_TRUE(e.std_nev);
  EXPECT_DOUBLE_EQ((*e.std_nev)[2], 0.025046);
  EXPECT_EQ(*e.rtk_flag, 50);
}

TEST(Mrk, TolerantVariants) {
  // Reordered tags, lower-case tags, blanks around commas and in the brackets, Q as a list,
  // offsets missing, CR line ends, comments and blank lines.
  const std::string text =
      "; comment\r\n\r\n# other\r%x\r"
      "3 100.5 [ 2200 ] 12.5 , lat 7.25,lon 50,16,Q\r\n"
      "2 100.25 [2200] 1.0,n\n"
      "4 604800.5 [2200]\n"
      "garbage line\n"
      "5 10 [2200] 1,2,N\n";  // a value list under an offset tag: skipped
  const auto ev = parse_mrk(text, std::nullopt);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].seq, 2);  // sorted by time
  EXPECT_DOUBLE_EQ(ev[0].offset_nev_m.x(), 0.001);
  EXPECT_EQ(ev[1].seq, 3);
  EXPECT_DOUBLE_EQ(*ev[1].lat, 12.5);
  EXPECT_DOUBLE_EQ(*ev[1].lon, 7.25);
  EXPECT_EQ(*ev[1].rtk_flag, 16);
  EXPECT_EQ(ev[1].offset_nev_m, core::Vec3::Zero());
  EXPECT_FALSE(ev[1].height);
  EXPECT_FALSE(ev[1].std_nev);
  // 604800.5 s in week 2200 is week 2201 at 0.5 s.
  EXPECT_EQ(ev[2].time.week(), 2201);
  EXPECT_DOUBLE_EQ(ev[2].time.tow(), 0.5);
}

TEST(Mrk, DefaultWeek) {
  const char* line = "7 3600.0 10,N";
  EXPECT_TRUE(parse_mrk(line, std::nullopt).empty());
  const auto ev = parse_mrk(line, 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].time.week(), 0);
  EXPECT_DOUBLE_EQ(ev[0].time.tow(), 3600.0);
  EXPECT_EQ(parse_mrk("8 3600.0 [2300] 1,N", 5)[0].time.week(), 2300);
}

TEST(Mrk, FilesAndJunk) {
  test::TempDir dir;
  test::write_file(dir / "a.MRK", std::string(LINE_M3E) + "\n");
  EXPECT_EQ(read_mrk(dir / "a.MRK").size(), 1u);
  EXPECT_THROW(read_mrk(dir / "missing.MRK"), Error);
  EXPECT_THROW(read_mrk(dir.path()), Error);
  test::write_file(dir / "empty.MRK", "");
  EXPECT_TRUE(read_mrk(dir / "empty.MRK").empty());
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk.push_back(static_cast<char>((i * 37 + i / 3) & 0xFF));
  EXPECT_NO_THROW(parse_mrk(junk, 0));
  EXPECT_NO_THROW(parse_mrk("1 1e300 [2200]\n1 99999999999999999999 [99999999999999]\n", 0));
}

TEST(Mrk, OnlyWholeLeadingFieldsMakeATriggerAndOthersAreCounted) {
  struct Case {
    const char* line;
    bool event;
  };
  const Case cases[] = {
      {"12 3600.5 [2300]", true},     {"12\t3600.5\t[2300]\t1,N\t2,E", true},
      {"12.0 3600.5 [2300]", true},    // a sequence written as a decimal
      {"a12 3600.5 [2300]", false},    // digits inside a word
      {"12 36x00.5 [2300]", false},    // a time with text inside
      {"x 12 3600.5 [2300]", false},   // text before the fields
      {"12 -3600.5 [2300]", false},    // a negative time of week
      {"12 [2300] 3600.5", false},     // the time after the week
      {"zq 4 77 ,; [2300] 9", false},  // random text with numbers in it
  };
  for (const auto& c : cases) {
    std::size_t skipped = 99;
    const auto ev = parse_mrk(c.line, std::nullopt, "MRK", &skipped);
    EXPECT_EQ(ev.size(), c.event ? 1u : 0u) << c.line;
    EXPECT_EQ(skipped, c.event ? 0u : 1u) << c.line;
  }
  std::size_t skipped = 0;
  parse_mrk("; comment\n\n# other\n12 3600.5 [2300]\nnoise\n", std::nullopt, "MRK", &skipped);
  EXPECT_EQ(skipped, 1u);  // comments and blank lines are not counted
}

TEST(Mrk, PlausibleTriggerTimes) {
  std::vector<TriggerEvent> events;
  for (double tow : {1000.0, 1010.0, 500000.0, 1015.0, 1020.0}) {
    TriggerEvent e;
    e.time = core::GPSTime::from_week_tow(2300, tow);
    events.push_back(e);
  }
  auto tows = [](const std::vector<TriggerEvent>& evs) {
    std::vector<double> t;
    for (const auto& e : evs) t.push_back(e.time.tow());
    return t;
  };
  std::size_t dropped = 0;
  // Within the observations (inclusive), in the given order.
  const auto span = std::make_pair(core::GPSTime::from_week_tow(2300, 1000.0),
                                   core::GPSTime::from_week_tow(2300, 1015.0));
  EXPECT_EQ(tows(plausible_triggers(events, span, &dropped)),
            (std::vector<double>{1000.0, 1010.0, 1015.0}));
  EXPECT_EQ(dropped, 2u);
  // A rover log that starts late or ends early keeps the triggers just outside it; a time days
  // off is still not a trigger.
  const auto late = std::make_pair(core::GPSTime::from_week_tow(2300, 1012.0),
                                   core::GPSTime::from_week_tow(2300, 1013.0));
  EXPECT_EQ(tows(plausible_triggers(events, late, &dropped, PLAUSIBLE_TRIGGER_MARGIN_S)),
            (std::vector<double>{1000.0, 1010.0, 1015.0, 1020.0}));
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(tows(plausible_triggers(events, late, &dropped, 5.0)),
            (std::vector<double>{1010.0, 1015.0}));
  EXPECT_EQ(dropped, 3u);
  // Without observations: within a day of the middle trigger.
  EXPECT_EQ(tows(plausible_triggers(events, std::nullopt, &dropped)),
            (std::vector<double>{1000.0, 1010.0, 1015.0, 1020.0}));
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(plausible_triggers({}, std::nullopt, &dropped).empty());
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace corvane::mark
