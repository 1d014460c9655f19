/*
 * Feeds navigation text of RINEX versions 2, 3 and 4 to parse_nav and checks the ephemerides,
 * ionosphere terms and warnings collected in NavData. A record is an epoch line followed by
 * continuation lines; cont formats those lines from a flat list, and kepler_values supplies the
 * list for a Keplerian orbit with a few slots set. Later cases build NavData by hand to test which
 * record is selected for a given time, and read several paths through read_nav_files to test
 * merging.
 */
#include "rinex/nav.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "rinex/header.h"
#include "support/test_support.h"

namespace corvane::rinex {
namespace {

// Continuation lines with the given indent, four D19.12 fields each.
std::string cont(const std::vector<double>& v, int indent) {
  // A negative value such as -1.774230040610E-04 fills the 19 columns completely, so it touches
  // the field before it with no blank between. If the count is no multiple of four, the last line
  // is simply shorter; an empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < v.size(); i += 4) {
    out += std::string(static_cast<std::size_t>(indent), ' ');
    for (std::size_t k = i; k < i + 4 && k < v.size(); ++k) out += fmt::format("{:19.12E}", v[k]);
    out += "\n";
  }
  return out;
}

// 28 Keplerian values with the given sqrt_a, toe, week, health.
std::vector<double> kepler_values(double sqrt_a, double toe, double week, double health = 0.0) {
  // Slots count from the first continuation line, four per line, so the three clock values on the
  // epoch line are not included. Slot 18 (week) is therefore the third field of the fifth line: 4
  // * 4 + 2. Slots 17, 20 and 23 mean different things per system, and they are filled for all
  // systems so that tests can check which field each one reaches.
  std::vector<double> v(28, 0.0);
  v[0] = 72;      // iode
  v[5] = 0.0059;  // e
  v[7] = sqrt_a;
  v[8] = toe;
  v[18] = week;
  v[21] = health;
  v[22] = -1.07e-8;  // tgd
  v[17] = 517;       // Galileo data sources (codes on L2 for GPS)
  v[20] = 3.12;      // accuracy; Galileo SISA
  v[23] = 2.5e-9;    // Galileo BGD E5b/E1, BeiDou TGD2 (IODC for GPS)
  return v;
}

// Only the GPSA line is present, which is where the four iono_alpha values expected from this
// header come from.
const std::string V3_HEADER =
    header_line("     3.04           N: GNSS NAV DATA    M: MIXED", "RINEX VERSION / TYPE") +
    header_line("GPSA   1.8626E-08  2.2352E-08 -1.1921E-07 -5.9605E-08", "IONOSPHERIC CORR") +
    header_line("", "END OF HEADER");

// Of the four records two survive. The rejected ones vanish without a warning, and the records
// after or before them are not disturbed.
TEST(NavReader, Version3KeplerBeidouAndWeekRepair) {
  std::string text = V3_HEADER;
  // toc 2024-06-24 10:00 is GPS week 2320; written week 2320 % 1024 = 272.
  text += "G05 2024 06 24 10 00 00-1.774230040610E-04-1.364242052659E-12 0.000000000000E+00\n" +
          cont(kepler_values(5153.6, 122400.0, 272.0), 4);
  // BeiDou: week 850, toe 3600.
  text += "C10 2022 04 11 01 00 00 1.0E-04 2.0E-11 0.0\n" +
          cont(kepler_values(6493.0, 3600.0, 850.0), 4);
  // Rejected: sqrt_a 0, and only 16 values.
  text += "G06 2024 06 24 10 00 00 0.0 0.0 0.0\n" + cont(kepler_values(0.0, 122400.0, 2320), 4);
  std::vector<double> short_values = kepler_values(5153.6, 122400.0, 2320);
  // 16 values make four full lines, so the record is cut at a line end and only the number of
  // values shows that it is incomplete.
  short_values.resize(16);
  text += "G07 2024 06 24 10 00 00 0.0 0.0 0.0\n" + cont(short_values, 4);
  const NavData nav = parse_nav(text, "a.nav");
  ASSERT_EQ(nav.kepler.size(), 2u);
  const KeplerEphemeris& g = nav.kepler.at("G05").front();
  EXPECT_EQ(g.toc, *gps_time_from_calendar(2024, 6, 24, 10, 0, 0.0));
  EXPECT_DOUBLE_EQ(g.af0, -1.774230040610e-4);
  EXPECT_DOUBLE_EQ(g.sqrt_a, 5153.6);
  EXPECT_DOUBLE_EQ(g.tgd, -1.07e-8);
  // Slot 23 holds 2.5e-9 and slot 17 holds 517, but for GPS these are other quantities, so tgd2
  // and data_sources must stay 0.
  EXPECT_EQ(g.tgd2, 0.0);
  EXPECT_EQ(g.data_sources, 0);
  // week keeps the number as written; only toe_gps carries the full week, 272 + 2 * 1024 = 2320.
  EXPECT_EQ(g.week, 272);
  ASSERT_TRUE(g.toe_gps);
  EXPECT_EQ(g.toe_gps->week(), 2320);
  EXPECT_DOUBLE_EQ(g.toe_gps->tow(), 122400.0);
  const KeplerEphemeris& c = nav.kepler.at("C10").front();
  // BeiDou week 0 is GPS week 1356, so 850 becomes 2206.
  EXPECT_EQ(c.toe_gps->week(), 2206);
  EXPECT_DOUBLE_EQ(c.tgd2, 2.5e-9);
  // BeiDou time runs 14 s behind GPS time. The offset is added to toe and, two lines below, to toc
  // as well: 3600 + 14 = 3614.
  EXPECT_DOUBLE_EQ(c.toe_gps->tow(), 3614.0);
  EXPECT_DOUBLE_EQ(c.toc - *gps_time_from_calendar(2022, 4, 11, 1, 0, 0.0), 14.0);
  EXPECT_EQ(nav.iono_alpha.size(), 4u);
  EXPECT_TRUE(nav.warnings.empty());
}

// The epoch line names the satellite only as 12, and the GLONASS file type makes it R12. The
// second continuation line is off the column grid, while the first has fields that touch, so both
// ways of reading are needed within one record.
TEST(NavReader, Version2GlonassAndRunTogetherFields) {
  const std::string text =
      header_line("     2.11           G: GLONASS NAV DATA", "RINEX VERSION / TYPE") +
      header_line("", "END OF HEADER") +
      "12 23  1  1  0 15  0.0 1.234567890123D-05 9.094947017729D-13 3.000000000000D+01\n"
      "   -1.425000000000D+04-2.000000000000D+00 1.862645149231D-09 0.000000000000D+00\n"
      // fields written without column alignment: read through the number scan
      "   1.5D+04 3.0D-01 -9.3D-10 -7\n"
      "    1.8921875000000D+04-5.000000000000D-01-2.793967723846D-09 0.000000000000D+00\n";
  const NavData nav = parse_nav(text, "b.23g");
  ASSERT_EQ(nav.glonass.size(), 1u);
  const GlonassEphemeris& r = nav.glonass.at("R12").front();
  // The epoch is given in UTC and stored in GPS time, which was 18 s ahead in 2023.
  EXPECT_DOUBLE_EQ(r.toc - *gps_time_from_calendar(2023, 1, 1, 0, 15, 0.0), 18.0);
  EXPECT_DOUBLE_EQ(r.clock_bias, 1.234567890123e-5);
  EXPECT_DOUBLE_EQ(r.gamma_n, 9.094947017729e-13);
  // The file gives kilometres and the ephemeris holds metres, for velocity and acceleration too:
  // -1.425E+04 km becomes -1.425E+07 m, and 0.3 km/s becomes 300 m/s.
  EXPECT_DOUBLE_EQ(r.pos.x(), -1.425e7);
  EXPECT_DOUBLE_EQ(r.pos.y(), 1.5e7);
  EXPECT_DOUBLE_EQ(r.vel.y(), 300.0);
  EXPECT_DOUBLE_EQ(r.acc.z(), -2.793967723846e-6);
  // The frequency number is the fourth value of the second continuation line.
  EXPECT_EQ(r.fcn, -7);
  EXPECT_TRUE(r.healthy());
  EXPECT_EQ(nav.glonass_fcn_map().at("R12"), -7);
}

// In version 4 a line starting with ">" names the type of the record that follows. LNAV, INAV,
// FDMA and SBAS orbits are read here, while CNAV and CNV1 are passed over.
TEST(NavReader, Version4ReadsOnlyLegacyEphemerides) {
  const std::vector<double> kv = kepler_values(5153.6, 122400.0, 2320);
  std::string text =
      header_line("     4.01           N: GNSS NAV DATA    M", "RINEX VERSION / TYPE") +
      header_line("", "END OF HEADER");
  text +=
      "> EPH G05 LNAV\n"
      "G05 2024 06 24 10 00 00 1.0E-04 0.0 0.0\n" +
      cont(kv, 4);
  // These records also contain date lines and numbers, so the reader has to skip them as a whole
  // and pick up again at the next ">" line.
  text += "> STO GP GPUT\n    2024 06 24 10 00 00 GPUT\n    1.0E+05 1.0E-09 2.0E-15 0.0\n";
  text += "> EOP\n    2024 06 24 10 00 00 1 2 3\n    4 5 6\n";
  text += "> ION G05 LNAV\n    2024 06 24 10 00 00 1 2 3\n";
  // CNAV has another layout: read with the legacy one it would be a bogus orbit.
  text +=
      "> EPH G05 CNAV\n"
      "G05 2024 06 24 11 00 00 1.0E-04 0.0 0.0\n" +
      cont(kv, 4) + cont({1, 2, 3, 4}, 4);
  text +=
      "> EPH E11 INAV\n"
      "E11 2024 06 24 10 10 00 1.0E-04 0.0 0.0\n" +
      cont(kepler_values(5440.6, 123000, 2320), 4);
  text +=
      "> EPH C20 CNV1\n"
      "C20 2024 06 24 10 00 00 1.0E-04 0.0 0.0\n" +
      cont(kepler_values(5282.6, 3600, 860), 4);
  text +=
      "> EPH R03 FDMA\n"
      "R03 2024 06 24 10 15 00 1.0E-05 0.0 0.0\n" +
      cont({1e4, 1, 0, 0, 1e4, 1, 0, 5, 1e4, 1, 0, 0}, 4);
  text +=
      "> EPH S27 SBAS\n"
      "S27 2024 06 24 10 15 00 1.0E-08 0.0 0.0\n" +
      cont({4e4, 0, 0, 0, 1e3, 0, 0, 0, 1e2, 0, 0, 0}, 4);
  const NavData nav = parse_nav(text, "c.rnx");
  ASSERT_EQ(nav.kepler.size(), 2u);
  ASSERT_EQ(nav.kepler.at("G05").size(), 1u);
  // The CNAV record has its epoch at 11:00, so 10:00 shows that the LNAV record was the one kept.
  EXPECT_EQ(nav.kepler.at("G05")[0].toc, *gps_time_from_calendar(2024, 6, 24, 10, 0, 0.0));
  EXPECT_EQ(nav.kepler.count("E11"), 1u);
  // The same slots that GPS ignores are used for Galileo.
  EXPECT_EQ(nav.kepler.at("E11").front().data_sources, 517);
  EXPECT_DOUBLE_EQ(nav.kepler.at("E11").front().tgd2, 2.5e-9);
  EXPECT_EQ(nav.kepler.count("C20"), 0u);
  // SBAS states have the same layout as GLONASS ones and share the map, so R03 and S27 are both
  // counted here.
  ASSERT_EQ(nav.glonass.size(), 2u);
  EXPECT_EQ(nav.glonass.at("R03")[0].fcn, 5);
  const GlonassEphemeris& s = nav.glonass.at("S27")[0];
  EXPECT_EQ(s.fcn, 0);
  EXPECT_EQ(s.toc, *gps_time_from_calendar(2024, 6, 24, 10, 15, 0.0));  // no leap shift
  EXPECT_DOUBLE_EQ(s.pos.x(), 4e7);
  EXPECT_EQ(nav.satellite_count(), 4u);
  const auto [lo, hi] = nav.time_range();
  EXPECT_EQ(*lo, *gps_time_from_calendar(2024, 6, 24, 10, 0, 0.0));
  // The latest record is R03: 10:15:00 UTC plus 18 s. S27 has the same written time but is already
  // in GPS time.
  EXPECT_EQ(*hi, *gps_time_from_calendar(2024, 6, 24, 10, 15, 18.0));
}

// Version 4 has no IONOSPHERIC CORR header lines: the GPS terms come from the first "> ION G..
// LNAV" record, on the column grid or off it; other systems' and malformed records are passed by.
TEST(NavReader, Version4IonosphereRecords) {
  const std::string head =
      header_line("     4.01           N: GNSS NAV DATA    M", "RINEX VERSION / TYPE") +
      header_line("", "END OF HEADER");
  const std::string gal =
      "> ION E11 IFNV\n    2024 06 24 10 00 00 5.0E+01 1.0E-01 2.0E-03\n" + cont({1, 0, 0, 0}, 4);
  // The eight terms are spread over three lines as 3 + 4 + 1, so the last alpha and the first
  // three betas share a line. The trailing 1 is a ninth value and must not end up in either list.
  const std::string gps_grid =
      "> ION G05 LNAV\n"
      "    2024 06 24 10 00 00 1.862645149231E-08 2.235174179077E-08-1.192092895508E-07\n" +
      cont({-5.960464477539E-08, 1.290240000000E+05, 1.638400000000E+05, -1.966080000000E+05}, 4) +
      cont({-2.621440000000E+05, 1}, 4);
  const std::string gps_loose =
      "> ION G07 LNAV\n    2024 6 24 12 0 0  1.0E-08 2.0E-08 3.0E-08\n"
      "    4.0E-08  1.0E+05 2.0E+05 3.0E+05\n    4.0E+05\n";
  const std::string truncated = "> ION G05 LNAV\n    2024 06 24 08 00 00 9.0E-09 9.0E-09 9.0E-09\n";

  // The Galileo and the truncated record come first and must neither be used nor block the
  // complete one after them. The loose record comes last and must not replace it.
  NavData nav = parse_nav(head + gal + truncated + gps_grid + gps_loose, "d.rnx");
  EXPECT_EQ(nav.iono_alpha, (std::vector<double>{1.862645149231E-08, 2.235174179077E-08,
                                                 -1.192092895508E-07, -5.960464477539E-08}));
  EXPECT_EQ(nav.iono_beta, (std::vector<double>{1.290240000000E+05, 1.638400000000E+05,
                                                -1.966080000000E+05, -2.621440000000E+05}));
  nav = parse_nav(head + gps_loose, "e.rnx");
  EXPECT_EQ(nav.iono_alpha, (std::vector<double>{1e-8, 2e-8, 3e-8, 4e-8}));
  EXPECT_EQ(nav.iono_beta, (std::vector<double>{1e5, 2e5, 3e5, 4e5}));
  EXPECT_TRUE(parse_nav(head + gal + truncated, "f.rnx").iono_alpha.empty());
  // A blank third term at the very end of a buffer without a terminator: nothing is read past it.
  const std::string blank =
      head + "> ION G05 LNAV\n    2024 06 24 10 00 00 1.000000000000E-08 2.000000000000E-08   ";
  // A std::string keeps a NUL behind its last character, which would hide a read one past the end;
  // the vector holds exactly the characters and nothing more.
  const std::vector<char> exact(blank.begin(), blank.end());
  EXPECT_TRUE(parse_nav(std::string_view(exact.data(), exact.size()), "g.rnx").iono_alpha.empty());
}

TEST(NavData, SelectionRules) {
  const core::GPSTime t(2320, 100000.0);
  auto kep = [&](double dt, double health) {
    KeplerEphemeris k;
    k.sat = "G01";
    k.toc = t.add_seconds(dt);
    k.toe_gps = k.toc;
    // With toe equal to toc, the result does not depend on which of the two the distance is
    // measured from.
    k.sv_health = health;
    return k;
  };
  NavData nav;
  nav.kepler["G01"] = {kep(-7000, 0), kep(7600, 0)};
  EXPECT_EQ(nav.select_kepler("G01", t)->toc, t.add_seconds(-7000));
  // A record 8000 s away does not win although it is healthy; the unhealthy one at 100 s is
  // returned instead.
  nav.kepler["G01"] = {kep(100, 1), kep(8000, 0)};
  EXPECT_EQ(nav.select_kepler("G01", t)->toc, t.add_seconds(100));
  nav.kepler["G01"] = {kep(-50, 0), kep(50, 0)};  // tie: the later record wins
  EXPECT_EQ(nav.select_kepler("G01", t)->toc, t.add_seconds(50));
  EXPECT_EQ(nav.select_kepler("G02", t), nullptr);
  // The only record is too far away, so there is no result rather than a poor one.
  nav.kepler["G01"] = {kep(9000, 0)};
  EXPECT_EQ(nav.select_kepler("G01", t), nullptr);

  auto state = [&](const char* id, double dt, double health) {
    GlonassEphemeris g;
    g.sat = id;
    g.toc = t.add_seconds(dt);
    g.health = health;
    return g;
  };
  // Unlike the Keplerian case above, the healthy state wins here even though it is 1700 s farther
  // away.
  nav.glonass["R01"] = {state("R01", 100, 1), state("R01", 1800, 0)};
  EXPECT_EQ(nav.select_glonass("R01", t)->toc, t.add_seconds(1800));
  nav.glonass["R01"] = {state("R01", 100, 1)};
  EXPECT_EQ(nav.select_glonass("R01", t), nullptr);  // no fallback to unhealthy records
  // At 500 s this state lies outside the 300 s passed in, and it is found only because the limit
  // is raised to 600 s for SBAS.
  nav.glonass["S27"] = {state("S27", 500, 0)};
  EXPECT_NE(nav.select_glonass("S27", t, 300.0), nullptr);  // SBAS: never less than 600 s
}

TEST(NavData, ReadFilesMergesAndWarnsAboutMissingOnes) {
  test::TempDir dir;
  test::write_file(dir / "good.nav", V3_HEADER + "G05 2024 06 24 10 00 00 1.0E-04 0.0 0.0\n" +
                                         cont(kepler_values(5153.6, 122400.0, 2320), 4));
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  // The missing path and the folder each add one warning and do not stop the good file between
  // them from being read. The callback runs for failed paths too, with an index from 0 and the
  // total, so the last call is (2, 3).
  const NavData nav =
      read_nav_files({dir / "missing.nav", dir / "good.nav", dir.path()},
                     [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  EXPECT_EQ(nav.kepler.size(), 1u);
  ASSERT_EQ(nav.warnings.size(), 2u);
  // rfind with position 0 tests for a prefix: the warning starts with the file name alone, without
  // its folder.
  EXPECT_EQ(nav.warnings[0].rfind("missing.nav: ", 0), 0u) << nav.warnings[0];
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(nav.iono_alpha.size(), 4u);
}

TEST(NavReader, JunkNeverFails) {
  std::string junk;
  // The bytes follow from a formula, so a failure can be repeated.
  for (int i = 0; i < 20000; ++i) junk.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  EXPECT_NO_THROW(parse_nav(junk, "junk"));
  // The 19 values reach just as far as slot 18, the week. 1e300 is a valid double but fits no
  // integer type, and converting it unchecked would be undefined behaviour.
  EXPECT_NO_THROW(
      parse_nav(V3_HEADER + "G05 2024 06 24 10 00 00 1e308 1e308\n" +
                    cont({1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300,
                          1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300},
                         4),
                "big"));
  EXPECT_TRUE(parse_nav("", "empty").kepler.empty());
}

}  // namespace
}  // namespace corvane::rinex
