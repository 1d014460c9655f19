#include "ppk/track_text.h"

#include <sstream>

#include <fmt/format.h>

#include "core/constants.h"
#include "support/test_support.h"

namespace corvane::ppk {
namespace {

std::vector<std::string> data_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '%') out.push_back(l);
  return out;
}

// Splits on runs of blanks, so a photo name with one space counts as two fields: that is why the
// trigger row below gives 17 and not 16.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(TrackText, ColumnsOfTrackAndTriggers) {
  SolutionEpoch fixed;
  // 2026-06-07 00:00:17.9996 GPS: 23:59:59.9996 UTC (18 leap seconds), written as the next
  // millisecond in both time columns.
  fixed.time = core::GPSTime(2422, 17.9996);
  fixed.position = core::geodetic_to_ecef(39.45 * core::DEG2RAD, 27.88 * core::DEG2RAD, 120.5);
  fixed.status = FIXED;
  fixed.nsats = 14;
  fixed.nfixed = 22;
  fixed.ratio = 7.25;
  fixed.std_enu = core::Vec3(0.006, 0.007, 0.015);
  SolutionEpoch none;
  none.time = core::GPSTime(2422, 19.0);
  const std::vector<SolutionEpoch> track = {fixed, none};

  const std::string text = track_text(track, "Flight 1");
  EXPECT_EQ(text.rfind("% Corvane track: Flight 1\n", 0), 0u);
  const auto lines = data_lines(text);
  ASSERT_EQ(lines.size(), 1u);  // the none epoch has no position to give
  EXPECT_EQ(fields(lines[0]),
            (std::vector<std::string>{"2422", "18.000", "2026-06-07T00:00:00.000", "39.450000000",
                                      "27.880000000", "120.5000", "fixed", "14", "22", "7.25",
                                      "0.0060", "0.0070", "0.0150"}));

  EventSolution a, b;
  a.seq = 7;
  a.week = 2422;
  a.time_tow = 18.5;
  a.lat = 39.45;
  a.lon = 27.88;
  a.height_ell = 119.0;
  a.status = FLOAT;
  a.sigma_e = a.sigma_n = 0.05;
  a.sigma_v = 0.1;
  b = a;
  b.seq = 8;
  const std::vector<NamedTrigger> trig = {{&a, "DJI 0007.JPG"}, {&b, ""}};
  const auto tl = data_lines(triggers_text(trig, "Flight 1"));
  ASSERT_EQ(tl.size(), 2u);
  const auto f0 = fields(tl[0]);
  ASSERT_EQ(f0.size(), 17u);  // 13 shared columns, height, seq, and a photo name with a space
  EXPECT_EQ(f0[6], "float");
  EXPECT_EQ(f0[13], f0[5]);  // without an orthometric height the delivered one is ellipsoidal
  EXPECT_EQ(f0[14], "7");
  EXPECT_EQ(tl[0].substr(tl[0].size() - 12), "DJI 0007.JPG");
  EXPECT_EQ(fields(tl[1]).back(), "-");

  // In a chosen system the two coordinate columns hold its values, to the tenth of a millimetre,
  // and a comment line says so.
  const auto utm = core::open_crs("EPSG:32635");
  ASSERT_TRUE(utm);
  const std::string in_utm = triggers_text(trig, "Flight 1", {}, utm->get());
  EXPECT_NE(in_utm.find("% coordinates: the lat and lon columns hold Easting and Northing of "
                        "WGS 84 / UTM zone 35N (EPSG:32635, metre)"),
            std::string::npos)
      << in_utm;
  const auto want = (*utm)->to_target(39.45, 27.88, 119.0);
  const auto g = fields(data_lines(in_utm)[0]);
  EXPECT_EQ(g[3], fmt::format("{:.4f}", want.first));
  EXPECT_EQ(g[4], fmt::format("{:.4f}", want.second));
  EXPECT_EQ(g.size(), 17u);
}

}  // namespace
}  // namespace corvane::ppk
