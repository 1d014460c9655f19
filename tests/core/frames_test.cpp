/*
 * Checks ellipsoid constants, carrier frequencies and the conversions between geodetic,
 * Earth-centred and local east-north-up coordinates. The reference table pins down
 * geodetic_to_ecef and ecef_to_geodetic separately. Later tests then use geodetic_to_ecef to build
 * receiver positions and local vectors, so a failure there is best read after the reference test.
 * Angles passed to the conversions are in radians, while the tables hold degrees.
 */
#include "core/frames.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"

namespace corvane::core {
namespace {

TEST(Constants, DerivedEllipsoidValues) {
  EXPECT_NEAR(WGS84_B, 6356752.314245179, 1e-6);
  EXPECT_NEAR(WGS84_E2, 0.00669437999014, 1e-14);
  EXPECT_NEAR(WGS84_EP2, 0.00673949674228, 1e-14);
  // The two ellipsoids differ by only about 3.3e-11 in this value, so the 1e-14 tolerance is what
  // tells them apart.
  EXPECT_NEAR(GRS80_E2, 0.00669438002290, 1e-14);
}

TEST(Constants, CarrierFrequencyTable) {
  struct Case {
    char sys;
    int band;
    int fcn;
    double want;
  };
  // A frequency of 0 means the system has no such band. The third number matters only for 'R'
  // bands 1 and 2: band 1 with -7 gives 1602000000 - 3937500 = 1598062500 Hz, while band 3 ignores
  // it.
  const Case cases[] = {
      {'G', 1, 0, 1575420000.0},
      {'G', 2, 0, 1227600000.0},
      {'G', 5, 0, 1176450000.0},
      {'J', 2, 0, 1227600000.0},
      {'S', 5, 0, 1176450000.0},
      {'G', 7, 0, 0.0},
      {'G', 6, 0, 0.0},
      {'I', 1, 0, 1575420000.0},
      {'I', 9, 0, 2492028000.0},
      {'I', 2, 0, 0.0},
      {'E', 1, 0, 1575420000.0},
      {'E', 5, 0, 1176450000.0},
      {'E', 6, 0, 1278750000.0},
      {'E', 7, 0, 1207140000.0},
      {'E', 8, 0, 1191795000.0},
      {'E', 2, 0, 0.0},
      {'C', 1, 0, 1561098000.0},
      {'C', 2, 0, 1561098000.0},
      {'C', 5, 0, 1176450000.0},
      {'C', 6, 0, 1268520000.0},
      {'C', 7, 0, 1207140000.0},
      {'C', 8, 0, 0.0},
      {'R', 1, -7, 1602000000.0 - 7 * 562500.0},
      {'R', 1, 6, 1602000000.0 + 6 * 562500.0},
      {'R', 2, -7, 1246000000.0 - 7 * 437500.0},
      {'R', 2, 0, 1246000000.0},
      {'R', 3, 5, 1202025000.0},
      {'R', 5, 0, 0.0},
      {'X', 1, 0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrier_frequency(c.sys, c.band, c.fcn), c.want) << c.sys << c.band << " " << c.fcn;
    // For an unknown band the wavelength must be 0 too, not the infinity a division by zero would
    // give.
    const double wl = wavelength(c.sys, c.band, c.fcn);
    if (c.want == 0.0)
      EXPECT_EQ(wl, 0.0);
    else
      EXPECT_DOUBLE_EQ(wl, CLIGHT / c.want);
  }
  EXPECT_NEAR(wavelength('G', 1), 0.190293672798, 1e-12);
}

// Reference coordinates evaluated independently in 40-digit arithmetic.
struct GeoRef {
  double lat_deg, lon_deg, h, x, y, z;
};
// The first rows lie on the X and Y axes, where swapped axes show at once; the fifth has negative
// latitude and longitude.
const GeoRef kGeoRefs[] = {
    {0, 0, 0, 6378137.0, 0.0, 0.0},
    {0, 90, 0, 0.0, 6378137.0, 0.0},
    {45, 45, 0, 3194419.145060574, 3194419.145060574, 4487348.4088659198},
    {39.9208, 32.8541, 938.0, 4115491.0888613528, 2657756.2349481598, 4071847.1035808448},
    {-33.8688, -151.2093, 58.0, -4646093.4772883031, -2553229.5358170704, -3534404.7109103693},
    {38.4211986, 27.1306, 120.25, 4453054.552820221, 2281744.9840947149, 3942254.6199531138},
};

TEST(Frames, GeodeticToEcefReferenceValues) {
  for (const auto& r : kGeoRefs) {
    const Vec3 p = geodetic_to_ecef(r.lat_deg * DEG2RAD, r.lon_deg * DEG2RAD, r.h);
    EXPECT_NEAR(p.x(), r.x, 1e-6) << r.lat_deg << " " << r.lon_deg;
    EXPECT_NEAR(p.y(), r.y, 1e-6) << r.lat_deg << " " << r.lon_deg;
    EXPECT_NEAR(p.z(), r.z, 1e-6) << r.lat_deg << " " << r.lon_deg;
    // Starts from the table's coordinates, not from p, so forward and inverse errors cannot hide
    // each other. The 1e-11 degree tolerance is about a micrometre on the ground.
    const Geodetic g = ecef_to_geodetic(Vec3(r.x, r.y, r.z));
    EXPECT_NEAR(g.lat_deg(), r.lat_deg, 1e-11);
    EXPECT_NEAR(g.lon_deg(), r.lon_deg, 1e-11);
    EXPECT_NEAR(g.height, r.h, 1e-6);
  }
}

TEST(Frames, RoundTripOverLatitudesAndHeights) {
  for (double lat = -89.999; lat <= 89.999; lat += 7.3) {
    for (double h : {-500.0, 0.0, 1234.5678, 20200e3}) {
      // Longitudes run beyond half a turn on purpose: -89.999 * 3.1 is about -279 degrees, which
      // must come back as about 81. The atan2 below folds the expected value the same way.
      const double lon = (lat * 3.1) * DEG2RAD;
      const Geodetic g = ecef_to_geodetic(geodetic_to_ecef(lat * DEG2RAD, lon, h));
      EXPECT_NEAR(g.lat, lat * DEG2RAD, 1e-11) << lat << " " << h;
      EXPECT_NEAR(g.lon, std::atan2(std::sin(lon), std::cos(lon)), 1e-12);
      // h = p / cos(lat) - N loses a little near the poles (0.4 mm at 89.999 degrees).
      EXPECT_NEAR(g.height, h, std::abs(lat) < 89.9 ? 1e-4 : 1e-3) << lat << " " << h;
    }
  }
}

TEST(Frames, PolarAxisAnsweredDirectly) {
  for (double sign : {1.0, -1.0}) {
    // With x and y zero, dividing the distance from the axis by cos(lat) gives no usable height,
    // so here it must come from |z| minus the polar radius.
    const Geodetic g = ecef_to_geodetic(Vec3(0.0, 0.0, sign * (WGS84_B + 100.0)));
    EXPECT_DOUBLE_EQ(g.lat, sign * PI / 2);
    EXPECT_NEAR(g.height, 100.0, 1e-6);
  }
  const Vec3 pole = geodetic_to_ecef(PI / 2, 0.0, 0.0);
  EXPECT_NEAR(pole.z(), WGS84_B, 1e-6);
  // Rebuilt with exact zeros, because cos(PI / 2) is not quite zero in floating point and leaves
  // pole slightly off the axis.
  EXPECT_NEAR(ecef_to_geodetic(Vec3(0, 0, pole.z())).height, 0.0, 1e-6);
}

TEST(Frames, GeodeticDegrees) {
  const Geodetic g{PI / 4, -PI / 2, 10.0};
  EXPECT_DOUBLE_EQ(g.lat_deg(), 45.0);
  EXPECT_DOUBLE_EQ(g.lon_deg(), -90.0);
}

TEST(Frames, EnuRotationAndInverse) {
  const double lat = 39.9 * DEG2RAD, lon = 32.85 * DEG2RAD;
  const Mat3 r = enu_matrix(lat, lon);
  // Rows of unit length at right angles make the transpose the inverse. That alone does not fix
  // the order or direction of the axes, which the checks below do.
  EXPECT_TRUE((r * r.transpose()).isIdentity(1e-14));
  // Up is the ellipsoid normal, North points to the pole side.
  const Vec3 up =
      ecef_to_enu(geodetic_to_ecef(lat, lon, 100.0) - geodetic_to_ecef(lat, lon, 0.0), lat, lon);
  EXPECT_NEAR(up.x(), 0.0, 1e-8);
  EXPECT_NEAR(up.y(), 0.0, 1e-8);
  EXPECT_NEAR(up.z(), 100.0, 1e-8);
  // The Earth's axis direction has a north component of cos(lat), about 0.77 here.
  EXPECT_GT(ecef_to_enu(Vec3(0, 0, 1), lat, lon).y(), 0.0);
  const Vec3 v(12.5, -3.25, 7.0);
  EXPECT_TRUE(enu_to_ecef(ecef_to_enu(v, lat, lon), lat, lon).isApprox(v, 1e-14));
  // At (0, 0): East is +Y, North is +Z, Up is +X.
  EXPECT_TRUE(ecef_to_enu(Vec3(1, 2, 3), 0.0, 0.0).isApprox(Vec3(2, 3, 1), 1e-15));
}

TEST(Frames, ElevationAzimuth) {
  const double lat = 39.9 * DEG2RAD, lon = 32.85 * DEG2RAD;
  const Vec3 rx = geodetic_to_ecef(lat, lon, 900.0);
  struct Case {
    Vec3 enu;
    double el_deg, az_deg;
  };
  // Azimuth runs clockwise from north and wraps to stay positive: one metre west in 1000 north is
  // -0.0573 degrees, given as 359.9427. The last row is below the horizon and keeps its negative
  // elevation.
  const Case cases[] = {
      {{1000, 0, 0}, 0.0, 90.0},
      {{0, 1000, 0}, 0.0, 0.0},
      {{-1000, 0, 0}, 0.0, 270.0},
      {{0, -1000, 0}, 0.0, 180.0},
      {{-1, 1000, 0}, 0.0, 359.94270424},
      {{0, 0, 1000}, 90.0, NAN},  // straight up: any azimuth
      {{1000, 1000, std::sqrt(2.0) * 1000}, 45.0, 45.0},
      {{-20e6, -1e3, -5e6}, -14.0362434511, 269.9971352110},
  };
  for (const auto& c : cases) {
    // The target is built from a local offset at the receiver, so the expected angles depend on
    // that offset alone.
    const auto [el, az] = elevation_azimuth(rx, rx + enu_to_ecef(c.enu, lat, lon));
    EXPECT_NEAR(el * RAD2DEG, c.el_deg, 1e-6) << c.enu.transpose();
    if (!std::isnan(c.az_deg)) {
      EXPECT_NEAR(az * RAD2DEG, c.az_deg, 1e-6) << c.enu.transpose();
    }
    // The range also holds straight up, where the azimuth is otherwise left open; a NaN azimuth
    // would fail here.
    EXPECT_GE(az, 0.0);
    EXPECT_LT(az, 2 * PI);
  }
}

}  // namespace
}  // namespace corvane::core
