/*
 * Checks how positions are written as text and how they are projected to the three-degree TM3
 * zones. The formatting tests go from single angles to whole earth-centred positions in each
 * display mode. The projection tests pick a zone, compare both directions with reference values,
 * then run forward and inverse in sequence over a grid. Angles enter the projection in radians,
 * but the central meridian is given in degrees.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/format.h"
#include "core/frames.h"
#include "core/tm3.h"

namespace corvane::core {
namespace {

TEST(Format, DegToDms) {
  struct Case {
    double value;
    const char* kind;
    const char* want;
  };
  // The sign only chooses the hemisphere letter; the digits come from the absolute value. For
  // 38.4211986 the fraction gives 25.271916 minutes, and 0.271916 of a minute gives 16.3150
  // seconds. Rounding has to carry upwards: 0.99999999 is 59' 59.999964", which would print as
  // 60.0000 seconds, so it becomes 1° 00' 00.0000".
  const Case cases[] = {
      {38.4211986, "lat", "38° 25' 16.3150\" N"},
      {-38.4211986, "lat", "38° 25' 16.3150\" S"},
      {27.1306, "lon", "27° 07' 50.1600\" E"},
      {-151.2093, "lon", "151° 12' 33.4800\" W"},
      {0.99999999, "lon", "1° 00' 00.0000\" E"},
      {10.5 - 1e-9, "lat", "10° 30' 00.0000\" N"},  // rolls into the next minute only
      {0.0, "lat", "0° 00' 00.0000\" N"},
      {0.0, "lon", "0° 00' 00.0000\" E"},
      {-0.0001, "x", "0° 00' 00.3600\" W"},  // any kind but "lat" is a longitude
      {45.0002777, "lat", "45° 00' 00.9997\" N"},
      {1.0 / 3.0, "lat", "0° 20' 00.0000\" N"},
  };
  for (const auto& c : cases) EXPECT_EQ(deg_to_dms(c.value, c.kind), c.want) << c.value;
  // Without a kind the value is treated as a latitude.
  EXPECT_EQ(deg_to_dms(38.4211986), "38° 25' 16.3150\" N");
  EXPECT_EQ(deg_to_dms(NAN), "nan");
}

TEST(Format, DmsSecondsNeverShowSixty) {
  // Steps of about 0.444 seconds from 37 to roughly 39.47 degrees bring many different second
  // fractions to the rounding.
  for (int i = 0; i < 20000; ++i) {
    const double v = 37.0 + i * 0.000123456789;
    const std::string s = deg_to_dms(v, "lon");
    EXPECT_EQ(s.find("60.0000"), std::string::npos) << s;
    EXPECT_EQ(s.find(" 60'"), std::string::npos) << s;
    EXPECT_EQ(s.find('-'), std::string::npos) << s;
  }
}

TEST(Format, PositionModes) {
  // Earth-centred coordinates of latitude 39.9208, longitude 32.8541, height 938 m, as the degree
  // mode below shows.
  const Vec3 p(4115491.0888613528, 2657756.2349481598, 4071847.1035808448);
  const auto xyz = format_position(p, "xyz");
  EXPECT_EQ(xyz[0], "4115491.0889 m");
  EXPECT_EQ(xyz[1], "2657756.2349 m");
  EXPECT_EQ(xyz[2], "4071847.1036 m");
  const auto deg = format_position(p, "deg");
  EXPECT_EQ(deg[0], "39.920800000°");
  EXPECT_EQ(deg[1], "32.854100000°");
  EXPECT_EQ(deg[2], "938.0000 m");
  const auto dms = format_position(p, "dms");
  EXPECT_EQ(dms[0], "39° 55' 14.8800\" N");
  EXPECT_EQ(dms[1], "32° 51' 14.7600\" E");
  EXPECT_EQ(dms[2], "938.0000 m");
  // An unknown mode falls back to degrees, minutes and seconds.
  EXPECT_EQ(format_position(p, "anything"), dms);
  // Southern and western angles lose their minus sign to a letter, while a height below the
  // ellipsoid keeps it.
  const auto south =
      format_position(geodetic_to_ecef(-33.5 * DEG2RAD, -70.25 * DEG2RAD, -12.5), "dms");
  EXPECT_EQ(south[0], "33° 30' 00.0000\" S");
  EXPECT_EQ(south[1], "70° 15' 00.0000\" W");
  EXPECT_EQ(south[2], "-12.5000 m");
}

TEST(Tm3, NearestZone) {
  struct Case {
    double lon, want;
  };
  // A tie goes to the lower meridian: 28.5 lies 1.5 degrees from both 27 and 30 and gives 27.
  // Longitudes beyond the outer zones take the nearest end, so 51 gives 45 and -120 gives 27.
  const Case cases[] = {{28.5, 27}, {28.51, 30}, {51.0, 45}, {-120.0, 27}, {33.0, 33},
                        {34.4, 33}, {34.5, 33},  {34.6, 36}, {43.6, 45},   {26.0, 27}};
  for (const auto& c : cases) EXPECT_EQ(nearest_tm3_zone(c.lon), c.want) << c.lon;
  EXPECT_EQ(kTm3ZoneMeridians.size(), 7u);
  EXPECT_EQ(kTm3K0, 1.0);
  EXPECT_EQ(kTm3FalseEasting, 500000.0);
  EXPECT_EQ(kTm3FalseNorthing, 0.0);
}

TEST(Tm3, ForwardMatchesIndependentReference) {
  // Exact transverse Mercator values evaluated independently (high-order series in 40-digit
  // arithmetic); the classic series agrees to well under a millimetre within a zone.
  struct Case {
    double lat, lon, cm, easting, northing;
  };
  const Case cases[] = {
      {39.9208, 32.8541, 33, 487526.651743757, 4420745.33907835},
      {41.0082, 28.9784, 30, 414057.505975429, 4541986.71081009},
      {36.0, 25.5, 27, 364749.650540833, 3986583.43725168},
      {42.0, 46.5, 45, 624277.654127787, 4652725.54665107},
      {38.5, 37.5, 36, 630852.54826592, 4264065.0406903},
      {40.0, 40.5, 42, 371906.641039662, 4430606.95156974},
      {37.0, 39.0, 39, 500000.0, 4096510.97473448},
  };
  for (const auto& c : cases) {
    const auto [e, n] = geodetic_to_tm3(c.lat * DEG2RAD, c.lon * DEG2RAD, c.cm);
    EXPECT_NEAR(e, c.easting, 5e-4) << c.lat << " " << c.lon;
    EXPECT_NEAR(n, c.northing, 5e-4) << c.lat << " " << c.lon;
    // The inverse starts from the reference easting and northing, not from the forward result, so
    // matching errors in the two directions cannot cancel out.
    const auto [lat, lon] = tm3_to_geodetic(c.easting, c.northing, c.cm);
    // 1e-10 rad is about 0.6 mm on the ground.
    EXPECT_NEAR(lat, c.lat * DEG2RAD, 1e-10);
    EXPECT_NEAR(lon, c.lon * DEG2RAD, 1e-10);
  }
}

TEST(Tm3, RoundTripBetterThanAMillimetreInEveryZone) {
  for (double cm : kTm3ZoneMeridians) {
    for (double lat = 35.0; lat <= 43.0; lat += 0.5) {
      // Two degrees reach past the 1.5 degree half-width of a zone, so points in the neighbouring
      // zone are covered too.
      for (double dlon = -2.0; dlon <= 2.0; dlon += 0.25) {
        const double phi = lat * DEG2RAD, lam = (cm + dlon) * DEG2RAD;
        const auto [e, n] = geodetic_to_tm3(phi, lam, cm);
        const auto [phi2, lam2] = tm3_to_geodetic(e, n, cm);
        // Turning both positions into earth-centred points at zero height gives the error as a
        // distance in metres.
        const Vec3 a = geodetic_to_ecef(phi, lam, 0.0), b = geodetic_to_ecef(phi2, lam2, 0.0);
        EXPECT_LT((a - b).norm(), 1e-3) << cm << " " << lat << " " << dlon;
        // The factor shrinks the offset to at most 1.48 degrees, just inside the zone edge, where
        // the nearest meridian is still cm.
        EXPECT_EQ(nearest_tm3_zone(cm + dlon * 0.74), cm);
      }
    }
  }
}

TEST(Tm3, LongitudeDifferenceWrappedByWholeTurns) {
  const double lat = 39.0 * DEG2RAD;
  const auto [e1, n1] = geodetic_to_tm3(lat, 34.0 * DEG2RAD, 33.0);
  const auto [e2, n2] = geodetic_to_tm3(lat, (34.0 + 360.0) * DEG2RAD, 33.0);
  // -686 degrees lies 719 below the meridian, so two whole turns must be added to get back to an
  // offset of 1 degree.
  const auto [e3, n3] = geodetic_to_tm3(lat, (34.0 - 720.0) * DEG2RAD, 33.0);
  EXPECT_NEAR(e1, e2, 1e-6);
  EXPECT_NEAR(n1, n2, 1e-6);
  EXPECT_NEAR(e1, e3, 1e-6);
  EXPECT_NEAR(n1, n3, 1e-6);
  // On the central meridian the easting is the false easting.
  EXPECT_DOUBLE_EQ(geodetic_to_tm3(lat, 33.0 * DEG2RAD, 33.0).first, 500000.0);
  // NaN has to come through as NaN in both results, so wrapping the longitude must also end for a
  // value that compares false with everything.
  const auto [bad_e, bad_n] = geodetic_to_tm3(NAN, 0.5, 33.0);
  EXPECT_TRUE(std::isnan(bad_e));
  EXPECT_TRUE(std::isnan(bad_n));
}

}  // namespace
}  // namespace corvane::core
