// The base position model: the user's text forms, the table of bases, the antenna height, and the
// check against the base file's own single-point solutions.
#include <gtest/gtest.h>

#include "core/frames.h"
#include "pipeline/base_position.h"
#include "rinex/nav.h"
#include "selftest/synthetic.h"
#include "support/test_support.h"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;

// Takes degrees and metres; the conversion underneath works in radians, hence the two factors. The
// result is an Earth-centred vector in metres.
core::Vec3 llh(double lat, double lon, double h) {
  return core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h);
}

TEST(BasePosition, TextForms) {
  struct Case {
    const char* text;
    // Picks the parser: true sends the text to parse_xyz, false to parse_llh.
    bool xyz;
    // Empty means the text must be refused; `error` is then searched for in the message.
    std::optional<core::Vec3> want;
    const char* error;  // part of the error text when refused
  };
  const core::Vec3 ankara = llh(39.92077, 32.85411, 938.25);
  // The same text can be right in one form and wrong in the other: 39.92077,32.85411,938.25 is a
  // valid latitude, longitude and height, but read as X,Y,Z in metres it lies about 940 m from the
  // Earth's centre and is refused.
  const Case cases[] = {
      {"39.92077,32.85411,938.25", false, ankara, ""},
      {" 39.92077 , 32.85411 , 938.25 ", false, ankara, ""},
      {"-33.8568,151.2153,25", false, llh(-33.8568, 151.2153, 25), ""},
      {"91,0,0", false, std::nullopt, "latitude 91 is outside -90 .. 90 degrees"},
      {"39,32", false, std::nullopt, "expected LAT,LON,H"},
      {"39,32,abc", false, std::nullopt, "\"abc\" is not a number"},
      {"39,32,nan", false, std::nullopt, "\"nan\" is not a number"},
      {"39,32,12000", false, std::nullopt, "ellipsoidal height 12000 m"},
      {"39;32;900", false, std::nullopt, "expected LAT,LON,H"},
      {"-3817680.727,3562839.5216,3650159.2407", true,
       core::Vec3(-3817680.727, 3562839.5216, 3650159.2407), ""},
      {"39.92077,32.85411,938.25", true, std::nullopt, "not within 10 km of the Earth's surface"},
      {"0,0,0", true, std::nullopt, "not within 10 km"},
  };
  for (const auto& c : cases) {
    const auto p = c.xyz ? parse_xyz(c.text) : parse_llh(c.text);
    // Stops the test on a mismatch, so the dereference of p.value below only happens when a
    // position was parsed.
    ASSERT_EQ(p.value.has_value(), c.want.has_value()) << c.text << ": " << p.error;
    if (c.want) {
      EXPECT_LT((*p.value - *c.want).norm(), 1e-6) << c.text;
    } else
      EXPECT_NE(p.error.find(c.error), std::string::npos) << c.text << ": " << p.error;
  }
  // The -1.0 fallback turns a refusal into a failed comparison instead of a read of an empty
  // optional.
  EXPECT_EQ(parse_antenna_height("1.805").value.value_or(-1.0), 1.805);
  // Zero is a valid height, whereas the -0.1 below is refused.
  EXPECT_EQ(parse_antenna_height("0").value.value_or(-1.0), 0.0);
  for (const char* bad : {"-0.1", "1500", "1,5", ""}) {
    EXPECT_FALSE(parse_antenna_height(bad).value.has_value()) << bad;
  }
}

TEST(BasePosition, AntennaHeightRaisesAlongTheNormalAndSourceIsKept) {
  const UserBasePosition user{llh(39.9, 32.8, 900.0), 1.8};
  // Going back to latitude, longitude and height separates the directions: a raise along the
  // ellipsoid normal leaves the first two alone and turns 900 m into 900 + 1.8 = 901.8 m. A raise
  // along any other line would shift them.
  const auto g = core::ecef_to_geodetic(antenna_point(user));
  EXPECT_NEAR(g.lat_deg(), 39.9, 1e-10);
  EXPECT_NEAR(g.lon_deg(), 32.8, 1e-10);
  EXPECT_NEAR(g.height, 901.8, 1e-6);
  const auto b = from_user(user);
  EXPECT_EQ(b.source, BaseSource::User);
  EXPECT_EQ(b.antenna_height, 1.8);
  EXPECT_EQ(base_source_name(b.source), "user");

  // A header without an approximate position gives no base position at all, not one at the origin.
  rinex::RinexHeader h;
  EXPECT_FALSE(from_header(h).has_value());
  h.approx_xyz = user.mark_ecef;
  h.antenna_delta_hen = {1.5, 0.0, 0.0};
  const auto hb = from_header(h);
  ASSERT_TRUE(hb.has_value());
  // The header's position is the receiver's own antenna position: used as written.
  EXPECT_EQ(hb->antenna_ecef, user.mark_ecef);
  // The height is carried along for information but not added to the position, unlike the user's
  // mark above.
  EXPECT_EQ(hb->antenna_height, 1.5);
  EXPECT_EQ(base_source_name(hb->source), "header");
}

TEST(BasePosition, TableOfBases) {
  const auto t = parse_base_table(
      "\xEF\xBB\xBF"
      "base,lat,lon,h,antenna\n"
      "# surveyed 2026-06-01\n"
      "\n"
      "BASE1.24O, 39.92077, 32.85411, 938.25, 1.80\r\n"
      "/data/bases/base2.obs,-3817680.727,3562839.5216,3650159.2407\n");
  ASSERT_TRUE(t.errors.empty()) << t.errors.front();
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].base, "BASE1.24O");
  EXPECT_EQ(t.entries[0].line, 4);
  EXPECT_LT((t.entries[0].position.mark_ecef - llh(39.92077, 32.85411, 938.25)).norm(), 1e-6);
  EXPECT_EQ(t.entries[0].position.antenna_height, 1.8);
  // The second row has no fifth field, which means an antenna height of zero.
  EXPECT_EQ(t.entries[1].position.antenna_height, 0.0);
  EXPECT_EQ(t.entries[1].position.mark_ecef, core::Vec3(-3817680.727, 3562839.5216, 3650159.2407));

  // A bare name matches without regard to case; a path only the same file.
  EXPECT_EQ(find_base_entry(t, "/survey/Base/base1.24o"), &t.entries[0]);
  // Same file name as the second entry, but that entry was given with a folder, so a file
  // elsewhere does not match.
  EXPECT_EQ(find_base_entry(t, "/survey/Base/base2.obs"), nullptr);
  EXPECT_EQ(find_base_entry(t, "/survey/Base/other.obs"), nullptr);
  test::TempDir d;
  test::write_file(d / "b.obs", "x");
  const auto by_path = parse_base_table((d / "sub" / ".." / "b.obs").string() + ",39,32,900\n");
  // The folder must exist before the lookup, so that the file system can resolve `sub/..` to the
  // same file.
  fs::create_directories(d / "sub");
  ASSERT_EQ(by_path.entries.size(), 1u);
  EXPECT_EQ(find_base_entry(by_path, d / "b.obs"), &by_path.entries[0]);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Each message starts with the line of the faulty row, counted from 1. Base names that differ
  // only in case count as the same base, so a.obs followed by A.OBS is a repeat.
  const Bad bad[] = {
      {"A.obs,39,32\n", "line 1: expected base file"},
      {"A.obs,39,32,900\nB.obs,39,x,900\n", "line 2: \"x\" is not a number"},
      {"A.obs,95,32,900\n", "line 1: latitude 95"},
      {"A.obs,39,32,900,-2\n", "line 1: antenna height -2 m"},
      {",39,32,900\n", "line 1: the base file name is empty"},
      {"a.obs,39,32,900\nA.OBS,39,32,901\n", "line 2: A.OBS is listed again (first on line 1)"},
      // A mistyped number in the first row is not a heading: the row is an error, not skipped.
      {"BASE1.24O,39.92077x,32.85411,938.25\n", "line 1: \"39.92077x\" is not a number"},
      {"base,lat,lon,h\nBASE1.24O,39.9,3 2.8,938\n", "line 2: \"3 2.8\" is not a number"},
      {"BASE1.24O,lat,32.85411,938.25\n", "line 1: \"lat\" is not a number"},
  };
  // Headings are told by their words, in quotes or with units.
  for (const char* heading :
       {"\"base\",\"lat\",\"lon\",\"h\"\n", "Base, Latitude (deg), Longitude, Ellh [m], Antenna\n",
        "file,X,Y,Z\n", "istasyon,enlem,boylam,yükseklik\n"}) {
    // One entry and no error shows that the heading was skipped and the row after it was kept.
    const auto r = parse_base_table(std::string(heading) + "BASE1.24O,39.9,32.8,938\n");
    EXPECT_TRUE(r.errors.empty()) << heading << r.errors.front();
    EXPECT_EQ(r.entries.size(), 1u) << heading;
  }
  for (const auto& b : bad) {
    const auto r = parse_base_table(b.text);
    ASSERT_FALSE(r.errors.empty()) << b.text;
    EXPECT_NE(r.errors.front().find(b.error), std::string::npos) << r.errors.front();
  }
}

TEST(BasePosition, OwnSinglePointAverageAndTheCheck) {
  test::TempDir d;
  const auto sc = selftest::generate(d / "f", 120.0);
  const auto nav = rinex::read_nav_files({sc.folder / "BRDC.nav"});
  const auto own = own_position_average(sc.folder / "BASE.obs", nav, "G");
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(own->epochs, 10);
  // Single-point solutions are coarse, so the average only has to fall within 3 m of the true
  // base.
  EXPECT_LT((own->ecef - sc.base_pos).norm(), 3.0);
  // No navigation for the systems asked: nothing solves.
  EXPECT_FALSE(own_position_average(sc.folder / "BASE.obs", nav, "E").has_value());

  struct Case {
    double offset;
    bool show, warn;
  };
  // The offsets bracket two limits: the difference is shown somewhere between 2.9 and 3.1 m, and
  // the warning joins it between 4.9 and 5.1 m.
  for (const Case c : {Case{2.9, false, false}, Case{3.1, true, false}, Case{4.9, true, false},
                       Case{5.1, true, true}, Case{10.5, true, true}}) {
    // Shifting along X alone makes the distance equal the offset, and comparing with the true base
    // keeps the noise of the averaged solution out of it.
    const auto check = check_base_position(sc.base_pos + core::Vec3(c.offset, 0, 0), sc.base_pos);
    EXPECT_NEAR(check.difference_m, c.offset, 1e-9);
    EXPECT_EQ(check.show, c.show) << c.offset;
    EXPECT_EQ(check.warn, c.warn) << c.offset;
  }
}

}  // namespace
}  // namespace corvane::pipeline
