// Position files: their header lines, columns and the vertical datum they state.
#include "photos/position_files.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;

ppk::EventSolution event(double lat, double lon, double h, std::optional<double> ortho) {
  ppk::EventSolution e;
  e.lat = lat;
  e.lon = lon;
  e.height_ell = h;
  e.height_ortho = ortho;
  e.status = ppk::FIXED;
  e.sigma_h = 0.01234;
  e.sigma_v = 0.02;
  return e;
}

TEST(PositionFiles, TextsStateTheVerticalDatum) {
  struct Case {
    std::vector<PositionRow> rows;
    std::string csv, geo;
  };
  const auto tg20 = position_row("out/A.JPG", event(38.5, -27.25, 100.0, 63.5), "TG20");
  const auto ell = position_row("out/B,1.JPG", event(-1e-10, 1.0, -3.0, std::nullopt), "TG20");
  const auto blank = position_row("out/C D.tif", event(1, 2, 3, 4.0), "my grid");
  const Case cases[] = {
      {{tg20},
       "photo,latitude_deg,longitude_deg,height_m_TG20,accuracy_h_m,accuracy_v_m,status,"
       "vertical_datum\n"
       "A.JPG,38.500000000,-27.250000000,63.5000,0.0123,0.0200,fixed,TG20\n",
       "EPSG:4326\n"
       "A.JPG -27.250000000 38.500000000 63.5000 0 0 0 0.0123 0.0200 height:TG20\n"},
      {{tg20, ell},
       "photo,latitude_deg,longitude_deg,height_m_mixed,accuracy_h_m,accuracy_v_m,status,"
       "vertical_datum\n"
       "A.JPG,38.500000000,-27.250000000,63.5000,0.0123,0.0200,fixed,TG20\n"
       "\"B,1.JPG\",-0.000000000,1.000000000,-3.0000,0.0123,0.0200,fixed,ellipsoid WGS84\n",
       "EPSG:4326\n"
       "A.JPG -27.250000000 38.500000000 63.5000 0 0 0 0.0123 0.0200 height:TG20\n"
       "B,1.JPG 1.000000000 -0.000000000 -3.0000 0 0 0 0.0123 0.0200 height:ellipsoid_WGS84\n"},
      {{blank},
       "photo,latitude_deg,longitude_deg,height_m_my_grid,accuracy_h_m,accuracy_v_m,status,"
       "vertical_datum\n"
       "C D.tif,1.000000000,2.000000000,4.0000,0.0123,0.0200,fixed,my grid\n",
       "EPSG:4326\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positions_csv(c.rows), c.csv);
    std::vector<std::string> left_out;
    EXPECT_EQ(odm_geo_txt(c.rows, &left_out), c.geo);
    EXPECT_EQ(left_out.size(), c.rows.size() == 1 && c.rows[0].photo == "C D.tif" ? 1u : 0u);
  }
}

TEST(PositionFiles, WrittenUnderFreeNamesWithWarnings) {
  test::TempDir d;
  test::write_file(d / "geo.txt", "someone else's");
  const std::vector<PositionRow> rows = {
      position_row(d / "A.JPG", event(1, 2, 3, std::nullopt), "TG20"),
      position_row(d / "C D.JPG", event(1, 2, 3, std::nullopt), "TG20")};
  const auto w = write_position_files(d.path(), rows);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("C D.JPG"), std::string::npos);
  EXPECT_EQ(test::read_file(d / "geo.txt"), "someone else's");
  EXPECT_EQ(test::read_file(d / "geo_2.txt").substr(0, 10), "EPSG:4326\n");
  EXPECT_TRUE(fs::exists(d / "Corvane_positions.csv"));
  // A folder that cannot take the files: warnings, no throw.
  EXPECT_EQ(write_position_files(d / "missing" / "deeper", rows).size(), 3u);
}

}  // namespace
}  // namespace corvane::photos
