// Position files: their header lines, columns and the vertical datum they state.
#include "photos/position_files.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::photos {
namespace {

namespace fs = std::filesystem;

// Builds a fixed solution whose position the caller chooses. sigma_h carries one decimal more than
// the files print, so 0.01234 must come out as 0.0123. With an empty ortho, the row falls back to
// the ellipsoidal height h.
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

// Whole texts are compared, so any change to column order, decimals, quoting or line ends fails
// here. The CSV gives latitude first, geo.txt longitude first.
TEST(PositionFiles, TextsStateTheVerticalDatum) {
  struct Case {
    std::vector<PositionRow> rows;
    std::string csv, geo;
  };
  const auto tg20 = position_row("out/A.JPG", event(38.5, -27.25, 100.0, 63.5), "TG20");
  // Without an orthometric height the row states "ellipsoid WGS84", although "TG20" is passed in.
  // The comma forces quotes in the CSV only, and -1e-10 rounds to zero at nine decimals but keeps
  // its minus sign.
  const auto ell = position_row("out/B,1.JPG", event(-1e-10, 1.0, -3.0, std::nullopt), "TG20");
  // Spaces are harmless in the CSV, where only the header turns "my grid" into my_grid. In geo.txt
  // a space separates columns, so this photo is left out and just the EPSG line remains.
  const auto blank = position_row("out/C D.tif", event(1, 2, 3, 4.0), "my grid");
  // The height column is named after the datum when all rows share one. Rows with different datums
  // make it height_m_mixed, and the last column then tells them apart row by row.
  const Case cases[] = {
      {{tg20},
       "photo,latitude_deg,longitude_deg,height_m_TG20,accuracy_h_m,accuracy_v_m,status,"
       "vertical_datum\n"
       "A.JPG,38.500000000,-27.250000000,63.5000,0.0123,0.0200,fixed,TG20\n",
       "EPSG:4326\n"
       "A.JPG -27.250000000 38.500000000 63.5000 0 0 0 0.0123 0.0200 height:TG20 status:fixed\n"},
      {{tg20, ell},
       "photo,latitude_deg,longitude_deg,height_m_mixed,accuracy_h_m,accuracy_v_m,status,"
       "vertical_datum\n"
       "A.JPG,38.500000000,-27.250000000,63.5000,0.0123,0.0200,fixed,TG20\n"
       "\"B,1.JPG\",-0.000000000,1.000000000,-3.0000,0.0123,0.0200,fixed,ellipsoid WGS84\n",
       "EPSG:4326\n"
       "A.JPG -27.250000000 38.500000000 63.5000 0 0 0 0.0123 0.0200 height:TG20 status:fixed\n"
       "B,1.JPG 1.000000000 -0.000000000 -3.0000 0 0 0 0.0123 0.0200 height:ellipsoid_WGS84 "
       "status:fixed\n"},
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
    // Only the case holding "C D.tif" alone loses a photo from geo.txt; the other two must report
    // none.
    EXPECT_EQ(left_out.size(), c.rows.size() == 1 && c.rows[0].photo == "C D.tif" ? 1u : 0u);
  }
}

TEST(PositionFiles, WrittenUnderFreeNamesWithWarnings) {
  test::TempDir d;
  // An existing geo.txt must survive untouched, which pushes the new one to geo_2.txt.
  test::write_file(d / "geo.txt", "someone else's");
  const std::vector<PositionRow> rows = {
      position_row(d / "A.JPG", event(1, 2, 3, std::nullopt), "TG20"),
      position_row(d / "C D.JPG", event(1, 2, 3, std::nullopt), "TG20")};
  const auto w = write_position_files(d.path(), rows);
  // The single warning is for the name with a space, left out of geo.txt. Taking another file name
  // because geo.txt exists gives no warning of its own.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("C D.JPG"), std::string::npos);
  EXPECT_EQ(test::read_file(d / "geo.txt"), "someone else's");
  EXPECT_EQ(test::read_file(d / "geo_2.txt").substr(0, 10), "EPSG:4326\n");
  EXPECT_TRUE(fs::exists(d / "Corvane_positions.csv"));
  // A folder that cannot take the files: warnings, no throw; or, when asked, the files not
  // written apart from the other warnings.
  EXPECT_EQ(write_position_files(d / "missing" / "deeper", rows).size(), 3u);
  // The three warnings above are two unwritten files plus the left-out photo. Given this list, the
  // function moves the two file messages into it, CSV first, and returns only the photo's warning.
  std::vector<std::string> not_written;
  EXPECT_EQ(write_position_files(d / "missing" / "deeper", rows, &not_written).size(), 1u);
  ASSERT_EQ(not_written.size(), 2u);
  // rfind with position 0 can match only at the start of the string, so a result of 0 means
  // "begins with".
  EXPECT_EQ(not_written[0].rfind("Corvane_positions.csv not written in ", 0), 0u) << not_written[0];
  EXPECT_EQ(not_written[1].rfind("geo.txt not written in ", 0), 0u) << not_written[1];
}

// Angles are read from XMP written either as attributes or as elements, in whatever order they
// appear. All three must be present and finite: a missing roll or a "nan" yaw yields no angles at
// all, not a partial set.
TEST(PositionFiles, GimbalAnglesFromXmp) {
  struct Case {
    std::string xmp;
    std::optional<CameraAngles> angles;
  };
  // CameraAngles is filled as yaw, pitch, roll, while the first packet lists roll first. Its
  // FlightYawDegree of +5.1 must not be mistaken for the gimbal's yaw of -12.30.
  const Case cases[] = {
      {R"(<rdf:Description drone-dji:GimbalRollDegree="+0.00" drone-dji:GimbalYawDegree="-12.30"
          drone-dji:GimbalPitchDegree="-90.00" drone-dji:FlightYawDegree="+5.1"/>)",
       CameraAngles{-12.3, -90.0, 0.0}},
      {"<drone-dji:GimbalYawDegree>171.5</drone-dji:GimbalYawDegree>"
       "<drone-dji:GimbalPitchDegree>-45</drone-dji:GimbalPitchDegree>"
       "<drone-dji:GimbalRollDegree> 1.25</drone-dji:GimbalRollDegree>",
       CameraAngles{171.5, -45.0, 1.25}},
      {R"(drone-dji:GimbalYawDegree="10" drone-dji:GimbalPitchDegree="-90")", std::nullopt},
      {R"(drone-dji:GimbalYawDegree="nan" drone-dji:GimbalPitchDegree="1" )"
       R"(drone-dji:GimbalRollDegree="2")",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_gimbal_angles(c.xmp), c.angles) << c.xmp;
}

// The job files parsed back as the importers read them: geo.txt carries the copy's gimbal angles,
// the geolocation file has one "#" line and six comma-separated columns per photo and the status
// after them.
TEST(PositionFiles, JobFilesParseBackWithAngles) {
  test::TempDir d;
  // The packet follows other bytes and is never closed, yet its angles must still be found.
  test::write_file(d / "A.JPG", std::string("\xFF\xD8junk<x:xmpmeta><rdf:Description "
                                            "drone-dji:GimbalYawDegree=\"+33.50\" "
                                            "drone-dji:GimbalPitchDegree=\"-89.90\" "
                                            "drone-dji:GimbalRollDegree=\"+0.10\"/>"));
  test::write_file(d / "B.JPG", "\xFF\xD8 no packet");
  test::write_file(d / "C,1.JPG", "\xFF\xD8 no packet");
  const std::vector<PositionRow> rows = {
      position_row(d / "A.JPG", event(38.5, 27.25, 100.0, 63.5), "TG20"),
      position_row(d / "B.JPG", event(38.6, 27.26, 101.0, 64.5), "TG20"),
      position_row(d / "C,1.JPG", event(38.7, 27.27, 102.0, 65.5), "TG20")};
  const auto w = write_job_position_files(d.path(), rows, true);
  // The comma name is left out of the geolocation and Metashape files and reported for each.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("C,1.JPG"), std::string::npos);
  EXPECT_NE(w[1].find("C,1.JPG"), std::string::npos);

  // Collects only text that ends in a newline, so a file missing its last line end comes up one
  // line short in the counts below.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  };
  // A plain split that knows no quotes: "a,,b" gives three fields, the middle one empty. It suits
  // these files because names containing the separator are left out of them.
  const auto split = [](const std::string& line, char sep) {
    std::vector<std::string> out(1);
    for (char c : line) {
      if (c == sep)
        out.emplace_back();
      else
        out.back().push_back(c);
    }
    return out;
  };
  const auto csv = lines(test::read_file(d / "Corvane_geolocation.csv"));
  // The header plus A and B; the photo with a comma in its name is missing.
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0].front(), '#');
  EXPECT_NE(csv[0].find("TG20"), std::string::npos);
  // PIX4Dmatic's nine columns: name, latitude, longitude, z, yaw, pitch, roll, accuracies.
  for (std::size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(split(csv[i], ',').size(), 9u) << csv[i];
  EXPECT_EQ(csv[1], "A.JPG,38.500000000,27.250000000,63.5000,33.50,-89.90,0.10,0.0123,0.0200");
  // A photo without angles gets bare zeros, whereas angles that were read are printed with two
  // decimals.
  EXPECT_EQ(csv[2], "B.JPG,38.600000000,27.260000000,64.5000,0,0,0,0.0123,0.0200");
  // Its status beside it, the format having no column for it.
  EXPECT_EQ(test::read_file(d / "Corvane_geolocation_status.csv"),
            "image,status\nA.JPG,fixed\nB.JPG,fixed\n");
  // Metashape: x is the longitude, y the latitude; the status last.
  const auto ms = lines(test::read_file(d / "Corvane_metashape.txt"));
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].front(), '#');
  // The horizontal accuracy appears twice, once for x and once for y, before the vertical one.
  EXPECT_EQ(ms[1],
            "A.JPG,27.250000000,38.500000000,63.5000,33.50,-89.90,0.10,0.0123,0.0123,0.0200,fixed");

  const auto geo = lines(test::read_file(d / "geo.txt"));
  // The EPSG line plus all three photos: a comma in a name does no harm where spaces separate the
  // columns.
  ASSERT_EQ(geo.size(), 4u);
  EXPECT_EQ(geo[0], "EPSG:4326");
  const auto a = split(geo[1], ' ');
  // Name, three coordinates, three angles, two accuracies, then the height and status notes: 1 + 3
  // + 3 + 2 + 2 = 11.
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[10], "status:fixed");
  EXPECT_EQ(a[0], "A.JPG");
  EXPECT_EQ(a[4] + " " + a[5] + " " + a[6], "33.50 -89.90 0.10");
  const auto b = split(geo[2], ' ');
  ASSERT_EQ(b.size(), 11u);
  EXPECT_EQ(b[4] + " " + b[5] + " " + b[6], "0 0 0");

  // Without the geo.txt request only the geolocation files are added.
  test::TempDir e;
  // The rows still come from photos in the first folder; only the output goes to this empty one.
  write_job_position_files(e.path(), rows, false);
  EXPECT_TRUE(fs::exists(e / "Corvane_geolocation.csv"));
  EXPECT_FALSE(fs::exists(e / "geo.txt"));
}

TEST(PositionFiles, ChosenSystemInEveryFileInItsAxisOrder) {
  // TUREF / TM27 gives northing (X) first; geo.txt and Metashape still take easting as x.
  std::string why;
  const auto crs = core::open_crs("EPSG:5253", &why);
  ASSERT_TRUE(crs) << why;
  test::TempDir d;
  test::write_file(d / "A.JPG", "\xFF\xD8 no packet");
  const auto ev = event(38.5, 27.25, 100.0, 63.5);
  // Passing a coordinate system fills row.grid with the projected pair in that system's own axis
  // order. The height is not projected: it stays the orthometric 63.5 in TG20.
  const auto row = position_row(d / "A.JPG", ev, "TG20", crs->get());
  ASSERT_TRUE(row.grid);
  const auto want = (*crs)->to_target(38.5, 27.25, 100.0);
  EXPECT_DOUBLE_EQ((*row.grid)[0], want.first);
  // These two bounds would catch swapped axes, which the comparison with to_target alone could
  // miss if both sides were swapped.
  EXPECT_GT((*row.grid)[0], 4'000'000.0);  // a northing
  EXPECT_LT((*row.grid)[1], 600'000.0);    // an easting
  const auto* info = &(*crs)->info();
  // Formatted once here, so each file below is checked for the same digits and differs only in
  // which of the two comes first.
  const std::string north = fmt::format("{:.4f}", want.first),
                    east = fmt::format("{:.4f}", want.second);
  const std::vector<PositionRow> rows = {row};
  const std::string pos = positions_csv(rows, info);
  EXPECT_EQ(pos.substr(0, pos.find('\n')),
            "photo,X_m_EPSG5253,Y_m_EPSG5253,height_m_TG20,accuracy_h_m,accuracy_v_m,status,"
            "vertical_datum");
  EXPECT_NE(pos.find("A.JPG," + north + "," + east + ",63.5000,"), std::string::npos) << pos;
  const std::string geo = odm_geo_txt(rows, nullptr, info);
  EXPECT_EQ(geo.rfind("EPSG:5253\nA.JPG " + east + " " + north + " 63.5000 ", 0), 0u) << geo;
  const std::string pix = geolocation_csv(rows, nullptr, info);
  // The leading newline ties the match to the start of a data line. This file keeps northing
  // first, like the positions CSV.
  EXPECT_NE(pix.find("\nA.JPG," + north + "," + east + ",63.5000,0,0,0,"), std::string::npos)
      << pix;
  const std::string ms = metashape_txt(rows, nullptr, info);
  EXPECT_NE(ms.find("\nA.JPG," + east + "," + north + ",63.5000,"), std::string::npos) << ms;
  EXPECT_NE(ms.find("EPSG:5253"), std::string::npos);
}

}  // namespace
}  // namespace corvane::photos
