#include "core/geoid.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 3 x 3 nodes: lats 36, 37, 38; lons 30, 31, 32; N = 30 + row + 0.1 col, one NaN at (2, 2).
GeoidModel small_model() {
  GeoidGrid g(3, 3);
  g << 30.0, 30.1, 30.2,  //
      31.0, 31.1, 31.2,   //
      32.0, 32.1, kNaN;
  return GeoidModel({36, 37, 38}, {30, 31, 32}, g);
}

TEST(GeoidModel, BilinearQueries) {
  const auto m = small_model();
  struct Case {
    double lat, lon;
    std::optional<double> n;
  };
  const Case cases[] = {
      {36.0, 30.0, 30.0},                             // south-west corner
      {37.0, 31.0, 31.1},                             // inner node
      {36.5, 30.5, (30.0 + 30.1 + 31.0 + 31.1) / 4},  // cell centre
      {37.0, 30.25, 31.025},                          // on an inner grid line
      {36.0 - 1e-9, 30.5, std::nullopt},              // just south of the grid
      {37.5, 32.0 + 1e-9, std::nullopt},              // just east of the grid
      {37.5, 31.5, std::nullopt},                     // cell with a NaN corner
      {37.0 + 1e-12, 31.0 + 1e-12, std::nullopt},     // at the opposite corner of that cell
      {38.0, 30.0, 32.0},                             // north-west corner
  };
  for (const auto& c : cases) {
    auto n = m.undulation(c.lat, c.lon);
    ASSERT_EQ(n.has_value(), c.n.has_value()) << c.lat << " " << c.lon;
    if (n) {
      EXPECT_NEAR(*n, *c.n, 1e-12) << c.lat << " " << c.lon;
    }
  }
}

TEST(GeoidModel, NorthEastCornerAndOrthometric) {
  GeoidGrid g(2, 2);
  g << 36.0, 36.2, 36.4, 36.5;
  const GeoidModel m({39, 40}, {32, 33}, g);
  EXPECT_DOUBLE_EQ(*m.undulation(40, 33), 36.5);
  EXPECT_DOUBLE_EQ(*m.orthometric(40, 33, 100.0), 63.5);
  EXPECT_FALSE(m.orthometric(41, 33, 100.0).has_value());
}

TEST(GeoidModel, ConstructionRejectsBadShapes) {
  try {
    GeoidModel({1, 2, 3}, {1, 2}, GeoidGrid::Zero(2, 2));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "grid shape does not match axis lengths");
  }
  // A single row cannot be interpolated: rejected up front instead of read out of bounds.
  EXPECT_THROW(GeoidModel({40}, {30, 31}, GeoidGrid::Zero(1, 2)), Error);
  EXPECT_THROW(GeoidModel({40, 41}, {31}, GeoidGrid::Zero(2, 1)), Error);
  EXPECT_THROW(GeoidModel({41, 40}, {30, 31}, GeoidGrid::Zero(2, 2)), Error);
}

std::string triplets(bool lat_first, const std::vector<double>& lats,
                     const std::vector<double>& lons, bool skip_one = false) {
  std::string s = "# header line\nlat,lon,N\n";
  bool skipped = false;
  for (double la : lats)
    for (double lo : lons) {
      if (skip_one && !skipped) {
        skipped = true;
        continue;
      }
      const double n = 30 + la * 0.01 + lo * 0.001;
      s += lat_first ? std::to_string(la) + "," + std::to_string(lo)
                     : std::to_string(lo) + " " + std::to_string(la);
      s += " " + std::to_string(n) + "\n";
    }
  return s;
}

TEST(GeoidModel, TripletColumnOrder) {
  struct Case {
    const char* what;
    bool lat_first;
    std::vector<double> lats, lons;
  };
  const Case cases[] = {
      {"Türkiye, latitude first", true, {36, 39, 42}, {26, 35, 45}},
      {"Türkiye west, longitude first", false, {38, 39, 40}, {26, 27, 28}},
      // Far east of Türkiye, longitude first: the longitudes' mean lies inside 34..44.
      {"Van, longitude first", false, {38, 38.5, 39}, {43, 43.5, 44}},
      // America, longitude first: negative longitudes have the smaller mean.
      {"America, longitude first", false, {40, 41, 42}, {-101, -100, -99}},
      {"Japan, longitude first", false, {35, 35.5, 36}, {136, 137, 138}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "grid.txt";
    test::write_file(path, triplets(c.lat_first, c.lats, c.lons));
    const auto m = GeoidModel::load(path);
    EXPECT_EQ(m.lats(), c.lats) << c.what;
    EXPECT_EQ(m.lons(), c.lons) << c.what;
    EXPECT_EQ(m.name(), "grid");
    EXPECT_NEAR(*m.undulation(c.lats[1], c.lons[2]), 30 + c.lats[1] * 0.01 + c.lons[2] * 0.001,
                1e-6)
        << c.what;
  }
}

TEST(GeoidModel, TripletFailures) {
  test::TempDir dir;
  const auto gap = dir / "gap.csv";
  test::write_file(gap, triplets(true, {36, 37, 38}, {30, 31, 32}, true));
  try {
    GeoidModel::load(gap);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), gap.string() + " is not a complete regular grid");
  }
  const auto empty = dir / "empty.txt";
  test::write_file(empty, "lat lon N\nnothing here at all\n1 2\n");
  try {
    GeoidModel::load(empty);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "no numeric data in " + empty.string());
  }
  // Scattered points would need a huge grid: refused as incomplete without allocating it.
  const auto scattered = dir / "scattered.txt";
  test::write_file(scattered, "36.1 30.2 1\n36.3 30.4 2\n36.5 30.6 3\n36.7 30.8 4\n");
  EXPECT_THROW(GeoidModel::load(scattered), Error);
}

TEST(GeoidModel, SurferGrid) {
  test::TempDir dir;
  const auto path = dir / "tg.grd";
  // 3 columns (lon 30..32), 2 rows (lat 36..37), first row at the lowest latitude; one blank.
  test::write_file(path, " dsaa\r\n3 2\r\n30 32\r\n36 37\r\n0 1\r\n1 2 3\r\n4 5 1.70141e+38\r\n");
  const auto m = GeoidModel::load(path);
  EXPECT_EQ(m.name(), "tg");
  EXPECT_EQ(m.lons(), (std::vector<double>{30, 31, 32}));
  EXPECT_EQ(m.lats(), (std::vector<double>{36, 37}));
  EXPECT_DOUBLE_EQ(*m.undulation(36, 31), 2.0);
  EXPECT_DOUBLE_EQ(*m.undulation(36.5, 30.5), 3.0);
  // The Surfer blank marks a cell without data: no value next to it, not a huge number.
  EXPECT_FALSE(m.undulation(36.5, 31.5).has_value());

  const std::pair<const char*, const char*> bad[] = {
      {"short.grd", "DSAA\n3 2\n30 32\n36 37\n0 1\n1 2 3\n4 5\n"},
      {"header.grd", "DSAA\nthree two\n30 32\n36 37\n0 1\n1 2 3\n4 5 6\n"},
      {"onecol.grd", "DSAA\n1 2\n30 30\n36 37\n0 1\n1\n2\n"},
  };
  for (const auto& [name, text] : bad) {
    test::write_file(dir / name, text);
    EXPECT_THROW(GeoidModel::load(dir / name), Error) << name;
  }
}

TEST(GeoidModel, ArchiveRoundTrip) {
  test::TempDir dir;
  const auto m = small_model();
  GeoidModel named(m.lats(), m.lons(), m.grid(), "Türkiye Geoidi");
  const auto path = dir / "cache.NPZ";
  named.save_cache(path);
  const auto back = GeoidModel::load(path);
  EXPECT_EQ(back.name(), "Türkiye Geoidi");
  EXPECT_EQ(back.lats(), m.lats());
  EXPECT_EQ(back.lons(), m.lons());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      if (std::isnan(m.grid()(i, j)))
        EXPECT_TRUE(std::isnan(back.grid()(i, j)));
      else
        EXPECT_EQ(back.grid()(i, j), m.grid()(i, j));
    }
  EXPECT_THROW(GeoidModel::load(dir / "missing.npz"), Error);
  test::write_file(dir / "junk.npz", "not a zip archive");
  EXPECT_THROW(GeoidModel::load(dir / "junk.npz"), Error);
}

TEST(GeoidModel, NpyCodec) {
  // Bytes as the common Python writer lays them out: 64-byte aligned header, then raw reals.
  std::string header = "{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }";
  header.append(128 - 10 - header.size() - 1, ' ');
  header.push_back('\n');
  std::string bytes("\x93NUMPY\x01\x00", 8);
  bytes.push_back(static_cast<char>(header.size()));
  bytes.push_back('\0');
  bytes += header;
  const double col_major[6] = {1, 4, 2, 5, 3, 6};
  bytes.append(reinterpret_cast<const char*>(col_major), sizeof col_major);
  const auto a = npy_decode(bytes);
  EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(a.values, (std::vector<double>{1, 2, 3, 4, 5, 6}));

  const double v[3] = {1.5, -2.25, 3e10};
  const auto enc = npy_encode_f8(v, {3});
  EXPECT_EQ(enc.size() % 64, 24u);  // header padded to 64 bytes, then 24 bytes of data
  EXPECT_NE(enc.find("'shape': (3,)"), std::string::npos);
  EXPECT_EQ(npy_decode(enc).values, (std::vector<double>{1.5, -2.25, 3e10}));
  EXPECT_EQ(*npy_decode(npy_encode_text("TG20")).text, "TG20");

  EXPECT_THROW(npy_decode("garbage"), Error);
  EXPECT_THROW(npy_decode(enc.substr(0, enc.size() - 1)), Error);
}

TEST(GeoidModel, BundledGridAbsentKeepsEllipsoidalHeights) {
  if (std::filesystem::exists(bundled_geoid_path())) GTEST_SKIP() << "a bundled grid is installed";
  EXPECT_EQ(bundled_geoid_path().filename(), "tg20_geoid.npz");
  EXPECT_EQ(load_bundled_geoid(), nullptr);
  EXPECT_EQ(load_bundled_geoid(), nullptr);  // not cached: tried again
}

}  // namespace
}  // namespace corvane::core
