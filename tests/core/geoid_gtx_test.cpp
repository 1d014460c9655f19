// The .gtx reader and the geoid a job chooses (--tg20, --geoid egm96, --geoid FILE).
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/geoid.h"
#include "core/geoid_choice.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A .gtx file: header, then rows of big-endian floats from the south-west corner.
std::string gtx(double lat0, double lon0, double dlat, double dlon, std::int32_t rows,
                std::int32_t cols, const std::vector<float>& values) {
  std::string b;
  for (double d : {lat0, lon0, dlat, dlon}) put_be(b, std::bit_cast<std::uint64_t>(d), 8);
  put_be(b, static_cast<std::uint32_t>(rows), 4);
  put_be(b, static_cast<std::uint32_t>(cols), 4);
  for (float f : values) put_be(b, std::bit_cast<std::uint32_t>(f), 4);
  return b;
}

TEST(GeoidGtx, RegionalGridValuesAndNoData) {
  // Rows 36 and 37 N, columns 30, 31, 32 E; one cell without data (-88.8888) at 37 N 32 E.
  const auto m = gtx_decode(gtx(36, 30, 1, 1, 2, 3, {30.0f, 30.5f, 31.0f, 32.0f, 32.5f, -88.8888f}),
                            "R", "r.gtx");
  EXPECT_EQ(m.name(), "R");
  ASSERT_EQ(m.lats().size(), 2u);
  ASSERT_EQ(m.lons().size(), 3u);  // not global: no wrap column
  struct Case {
    double lat, lon;
    std::optional<double> n;
  };
  const Case cases[] = {
      {36.0, 30.0, 30.0},            // south-west node
      {37.0, 31.0, 32.5},            // north row, middle column
      {36.5, 30.5, 31.25},           // cell centre
      {36.5, 31.5, std::nullopt},    // cell touching the no-data node
      {36.0, 29.999, std::nullopt},  // west of the grid
      {36.0, 390.0, 30.0},           // one turn east names the same meridian
  };
  for (const auto& c : cases) {
    const auto n = m.undulation(c.lat, c.lon);
    ASSERT_EQ(n.has_value(), c.n.has_value()) << c.lat << " " << c.lon;
    if (n) EXPECT_NEAR(*n, *c.n, 1e-6) << c.lat << " " << c.lon;
  }
}

TEST(GeoidGtx, GlobalGridWrapsAtTheAntimeridian) {
  // Four columns of 90 degrees from -180: the last column is 90 E, the circle closes at 180 E.
  const auto m =
      gtx_decode(gtx(-10, -180, 20, 90, 2, 4, {0, 10, 20, 30, 0, 10, 20, 30}), "G", "g.gtx");
  ASSERT_EQ(m.lons().size(), 5u);
  EXPECT_NEAR(*m.undulation(0, 135), 15.0, 1e-9);  // between 90 E (30) and 180 E (= 180 W, 0)
  EXPECT_NEAR(*m.undulation(0, -180), 0.0, 1e-9);
  EXPECT_NEAR(*m.undulation(0, 180), 0.0, 1e-9);
  EXPECT_NEAR(*m.undulation(0, 315), 15.0, 1e-9);  // 315 E is 45 W
}

TEST(GeoidGtx, BadFilesFailWithTheirName) {
  const std::vector<float> four = {1, 2, 3, 4};
  const std::string cases[] = {
      std::string(39, '\0'),                          // header cut short
      gtx(0, 0, 1, 1, 2, 2, {1, 2, 3}),               // one value missing
      gtx(0, 0, 0, 1, 2, 2, four),                    // zero spacing
      gtx(0, 0, 1, -1, 2, 2, four),                   // negative spacing
      gtx(std::nan(""), 0, 1, 1, 2, 2, four),         // origin not a number
      gtx(0, 0, 1, 1, 1, 4, four),                    // a single row
      gtx(0, 0, 1, 1, -2, -2, four),                  // negative counts
      gtx(0, 0, 1, 1, 0x7fffffff, 0x7fffffff, four),  // counts far beyond the data
      gtx(0, 0, 1e308, 1, 3, 2, {1, 2, 3, 4, 5, 6}),  // extent overflows
  };
  for (const auto& bytes : cases) {
    try {
      (void)gtx_decode(bytes, "x", "bad.gtx");
      ADD_FAILURE() << "accepted a bad grid of " << bytes.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("bad.gtx is not a usable .gtx grid"), std::string::npos)
          << e.what();
    }
  }
}

TEST(GeoidGtx, LoadChoosesTheReaderBySuffixAnyCase) {
  test::TempDir d;
  test::write_file(d / "local.GTX", gtx(40, 28, 1, 1, 2, 2, {36, 37, 38, 39}));
  const auto m = GeoidModel::load(d / "local.GTX");
  EXPECT_EQ(m.name(), "local");
  EXPECT_NEAR(*m.orthometric(40.5, 28.5, 100.0), 100.0 - 37.5, 1e-9);
}

// EGM96 undulations at published points (NGA's EGM96 values: the poles, the Gulf of Guinea origin
// and Nagoya), read from Debian's proj-data grid through --geoid egm96.
TEST(GeoidChoice, Egm96AtPublishedPoints) {
  const auto c = choose_height_geoid(false, std::string("EGM96"));
  if (!c.error.empty()) GTEST_SKIP() << c.error << " (the setup script installs proj-data)";
  ASSERT_TRUE(c.model);
  EXPECT_EQ(c.model->name(), "EGM96");
  struct Case {
    double lat, lon, n;
  };
  const Case cases[] = {
      {0.0, 0.0, 17.16},     {35.1347, 136.9776, 37.5}, {90.0, 0.0, 13.606},
      {-90.0, 0.0, -29.534}, {90.0, 123.0, 13.606},     {0.0, 180.0, 21.15},
  };
  for (const auto& p : cases) {
    const auto n = c.model->undulation(p.lat, p.lon);
    ASSERT_TRUE(n) << p.lat << " " << p.lon;
    EXPECT_NEAR(*n, p.n, 0.05) << p.lat << " " << p.lon;
  }
}

TEST(GeoidChoice, ChoicesAndUsageErrors) {
  test::TempDir d;
  test::write_file(d / "mine.gtx", gtx(40, 28, 1, 1, 2, 2, {36, 37, 38, 39}));
  test::write_file(d / "broken.gtx", "not a grid");

  EXPECT_FALSE(choose_height_geoid(false, std::nullopt).model);
  EXPECT_TRUE(choose_height_geoid(false, std::nullopt).error.empty());

  const auto file = choose_height_geoid(false, (d / "mine.gtx").string());
  ASSERT_TRUE(file.model) << file.error;
  EXPECT_EQ(file.model->name(), "mine");

  struct Case {
    bool tg20;
    std::optional<std::string> geoid;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {true, std::string("egm96"), {"--tg20 and --geoid"}},
      {false, (d / "none.gtx").string(), {"none.gtx"}},
      {false, (d / "broken.gtx").string(), {"broken.gtx", "not a usable .gtx grid"}},
  };
  for (const auto& c : cases) {
    const auto r = choose_height_geoid(c.tg20, c.geoid);
    EXPECT_FALSE(r.model);
    for (const auto& s : c.said) EXPECT_NE(r.error.find(s), std::string::npos) << r.error;
  }
}

// The stored choice reads as the command line's: empty is ellipsoidal unless the older TG20
// switch is on, "tg20" and "egm96" in any case, anything else a grid file.
TEST(GeoidChoice, StoredChoiceAsTheCommandLinesChoice) {
  test::TempDir d;
  test::write_file(d / "mine.gtx", gtx(40, 28, 1, 1, 2, 2, {36, 37, 38, 39}));
  const auto none = choose_settings_geoid("", false);
  EXPECT_FALSE(none.model);
  EXPECT_TRUE(none.error.empty());
  const auto file = choose_settings_geoid((d / "mine.gtx").string(), true);
  ASSERT_TRUE(file.model) << file.error;
  EXPECT_EQ(file.model->name(), "mine");
  for (const auto& [stored, tg20] : {std::pair<std::string, bool>{"", true}, {"TG20", false}}) {
    const auto a = choose_settings_geoid(stored, tg20);
    const auto b = choose_height_geoid(true, std::nullopt);
    EXPECT_EQ(a.model != nullptr, b.model != nullptr) << stored;
    EXPECT_EQ(a.error, b.error) << stored;
  }
  const auto egm = choose_settings_geoid("Egm96", false);
  const auto egm_cli = choose_height_geoid(false, std::string("egm96"));
  EXPECT_EQ(egm.model != nullptr, egm_cli.model != nullptr);
  if (egm.model) {
    EXPECT_EQ(egm.model->name(), "EGM96");
  }
}

TEST(GeoidChoice, Tg20WithoutItsGridNamesTheFileAndTheAlternative) {
  if (load_bundled_geoid()) GTEST_SKIP() << "the TG20 grid is installed here";
  const auto r = choose_height_geoid(true, std::nullopt);
  EXPECT_FALSE(r.model);
  EXPECT_NE(r.error.find(bundled_geoid_path().string()), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("--geoid egm96"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace corvane::core
