/*
 * Checks conversion into coordinate systems named by EPSG code: a code is opened once, and the
 * resulting transform then takes latitude, longitude and height and answers in the target system's
 * own axis order. Projected results are held against cs2cs, run as a separate process. The other
 * tests cover geographic systems, the reported operation, refused codes and one transform shared
 * between threads.
 */
#include "core/crs.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// PROJ's own command-line converter, as an independent reading of the same database.
std::optional<std::array<double, 3>> cs2cs(const std::string& target, double lat, double lon,
                                           double h) {
  // EPSG:4979 takes latitude before longitude, hence the argument order. Ten decimals of a degree
  // are about 0.01 mm on the ground, so rounding in the text stays far below the 1 mm tolerance of
  // the comparison.
  const std::string cmd =
      fmt::format("echo '{:.10f} {:.10f} {:.4f}' | cs2cs -f %.6f EPSG:4979 {} 2>/dev/null", lat,
                  lon, h, target);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
  pclose(pipe);
  if (!got) return std::nullopt;
  std::istringstream in(buf);
  std::array<double, 3> v{};
  // cs2cs prints asterisks for a point it cannot convert; the extraction then fails and gives
  // nullopt, not zeros.
  if (!(in >> v[0] >> v[1] >> v[2])) return std::nullopt;
  return v;
}

bool have_cs2cs() {
  return std::system("command -v cs2cs >/dev/null 2>&1") == 0;
}

TEST(Crs, AgreesWithCs2csOnThreeSystems) {
  if (!have_cs2cs()) GTEST_SKIP() << "cs2cs (Debian package proj-bin) is not installed";
  struct Case {
    const char* code;
    double lat, lon, h;
    bool northing_first;
    bool height_kept;  // the target datum shares WGS 84's ellipsoid within millimetres
  };
  const Case cases[] = {
      {"EPSG:32636", 39.92077, 32.85411, 938.25, false, true},  // WGS 84 / UTM 36N
      {"EPSG:5255", 39.92077, 32.85411, 938.25, true, true},    // TUREF / TM33, northing first
      {"EPSG:23035", 41.01, 28.97, 120.0, false, false},        // ED50 / UTM 35N, datum change
      {"EPSG:25832", 48.137, 11.575, 520.0, false, true},       // ETRS89 / UTM 32N
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string err;
    const auto t = open_crs(c.code, &err);
    ASSERT_TRUE(t) << err;
    const auto ours = (*t)->to_target(c.lat, c.lon, c.h);
    const auto theirs = cs2cs(c.code, c.lat, c.lon, c.h);
    ASSERT_TRUE(theirs);
    // Compared place by place without a swap, so both sides must follow the system's own axis
    // order: for EPSG:5255 the first value is the northing.
    EXPECT_NEAR(ours.first, (*theirs)[0], 1e-3);
    EXPECT_NEAR(ours.second, (*theirs)[1], 1e-3);
    // Height is held against the input, not against cs2cs. The ED50 row is exempt because its
    // datum change alters the ellipsoidal height.
    if (c.height_kept) {
      EXPECT_NEAR(ours.height, c.h, 1e-3);
    }
    EXPECT_EQ((*t)->info().northing_first, c.northing_first);
    EXPECT_EQ((*t)->info().kind, CrsKind::Projected);
    EXPECT_EQ((*t)->info().unit, "metre");
  }
}

TEST(Crs, GeographicSystemsGiveDegreesInTheirOrder) {
  const auto t = open_crs("epsg:4258");  // ETRS89, latitude first
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->info().kind, CrsKind::Geographic);
  EXPECT_TRUE((*t)->info().northing_first);
  EXPECT_EQ((*t)->info().code, "EPSG:4258");
  const auto v = (*t)->to_target(48.137, 11.575, 520.0);
  // Swapped axes would miss by about 36.6 degrees; the tolerance is about 1.1 m of latitude.
  EXPECT_NEAR(v.first, 48.137, 1e-5);
  EXPECT_NEAR(v.second, 11.575, 1e-5);
}

TEST(Crs, NamesTheOperationAndItsAccuracy) {
  // A bare number is accepted and read as an EPSG code.
  const auto utm = open_crs("32636");
  ASSERT_TRUE(utm);
  EXPECT_EQ((*utm)->info().name, "WGS 84 / UTM zone 36N");
  EXPECT_FALSE((*utm)->operation_at(39.9, 32.8).name.empty());
  const auto ed50 = open_crs("EPSG:23035");
  ASSERT_TRUE(ed50);
  const auto op = (*ed50)->operation_at(41.01, 28.97);
  EXPECT_NE(op.name.find("ED50"), std::string::npos) << op.name;
  ASSERT_TRUE(op.accuracy_m);
  EXPECT_GT(*op.accuracy_m, 0.0);
}

TEST(Crs, RefusesWhatIsNotAHorizontalSystemCode) {
  // Covers empty text, an unknown code, existing codes of the wrong kind and text that is no plain
  // code. A refusal must also fill in the message.
  const char* bad[] = {"",
                       "EPSG:999999",
                       "EPSG:4978" /* geocentric */,
                       "EPSG:5773" /* vertical */,
                       "+proj=utm +zone=35",
                       "EPSG:32635;rm",
                       "../x:1"};
  for (const char* code : bad) {
    SCOPED_TRACE(code);
    std::string err;
    EXPECT_FALSE(open_crs(code, &err));
    EXPECT_FALSE(err.empty());
  }
}

TEST(Crs, OneTransformServesSeveralThreads) {
  const auto t = open_crs("EPSG:32636");
  ASSERT_TRUE(t);
  const auto expect = (*t)->to_target(39.9, 32.8, 900.0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Workers only count mismatches, over 800 calls in all; the main thread judges the total
      // after joining them.
      for (int k = 0; k < 200; ++k)
        if (std::abs((*t)->to_target(39.9, 32.8, 900.0).first - expect.first) > 1e-9) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvane::core
