// ANTEX parsing of a complete real IGS table and of a gzip-compressed excerpt.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <string>

#include "core/frames.h"
#include "rinex/antex.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

using core::DEG2RAD;

// (north, east, up) offsets in mm projected on the line of sight, in metres.
double pco_projection(double n_mm, double e_mm, double u_mm, double el, double az) {
  return (n_mm * std::cos(el) * std::cos(az) + e_mm * std::cos(el) * std::sin(az) +
          u_mm * std::sin(el)) /
         1000.0;
}

TEST(AntexRealData, CompleteIgsTable) {
  CORVANE_REQUIRE_REALDATA(data);
  const auto path = data / "antex" / "igs05.atx";
  // Count the blocks independently: every block, and the distinct receiver (non-satellite) types.
  std::ifstream in(path);
  std::string line;
  int blocks = 0;
  std::set<std::string> receivers;
  while (std::getline(in, line)) {
    if (line.size() > 60 && line.compare(60, 16, "START OF ANTENNA") == 0) ++blocks;
    if (line.size() > 60 && line.compare(60, 16, "TYPE / SERIAL NO") == 0 &&
        line.substr(40, 20).find_first_not_of(' ') == std::string::npos)
      receivers.insert(line.substr(0, 20));
  }
  EXPECT_EQ(blocks, 323);

  const AntexTable t = parse_antex(path);
  EXPECT_EQ(t.size(), receivers.size());
  EXPECT_EQ(t.size(), 216u);
  for (const auto& [key, cal] : t.cals) {
    EXPECT_EQ(key.size(), 20u);
    EXPECT_TRUE(t.type_mean.at(key)) << key;  // this table holds type means only
  }
  EXPECT_EQ(t.lookup("BLOCK IIA"), nullptr);

  // By hand from the file: TRM59800.00 NONE, G01: N/E/U 0.37 0.86 90.02 mm; NOAZI at zenith
  // 35 and 40 degrees -7.50 and -8.33 mm, so at elevation 52.5 (zenith 37.5) -7.915 mm.
  const double el = 52.5 * DEG2RAD, az = 30.0 * DEG2RAD;
  const double want = -0.007915 - pco_projection(0.37, 0.86, 90.02, el, az);
  EXPECT_NEAR(t.range_correction("TRM59800.00 NONE", 'G', 1, el, az), want, 1e-9);
  const AntennaCal* trm = t.lookup("TRM59800.00");
  ASSERT_NE(trm, nullptr);
  EXPECT_EQ(trm->pcv_noazi.at("G01").size(), 19u);  // azimuth rows were not taken
}

TEST(AntexRealData, GzipExcerpt) {
  CORVANE_REQUIRE_REALDATA(data);
  const AntexTable t = parse_antex(data / "antex" / "igs14_small.atx.gz");
  EXPECT_EQ(t.size(), 3u);
  for (const char* type : {"EML_REACH_RS2   NONE", "JPSLEGANT_E", "JPSODYSSEY_I    NONE"})
    EXPECT_NE(t.lookup(type), nullptr) << type;
  const AntennaCal* jps = t.lookup("JPSLEGANT_E");
  ASSERT_NE(jps, nullptr);
  EXPECT_DOUBLE_EQ(jps->zen2, 80.0);
  // G02: N/E/U 1.41 -1.76 54.15 mm; NOAZI at zenith 10 degrees -0.31 mm.
  const double el = 80.0 * DEG2RAD, az = 200.0 * DEG2RAD;
  EXPECT_NEAR(t.range_correction("JPSLEGANT_E NONE", 'G', 2, el, az),
              -0.00031 - pco_projection(1.41, -1.76, 54.15, el, az), 1e-9);
}

}  // namespace
}  // namespace corvane::rinex
