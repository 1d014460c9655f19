// Troposphere and broadcast ionosphere models.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/atmosphere.h"

namespace corvane::ppk {
namespace {

using core::DEG2RAD;

TEST(Atmosphere, SaastamoinenClampsElevationAndHeight) {
  const double el = 30.0 * DEG2RAD;
  EXPECT_EQ(tropo_saastamoinen(0.0, 100.0), tropo_saastamoinen(1.0 * DEG2RAD, 100.0));
  EXPECT_EQ(tropo_saastamoinen(-0.2, 100.0), tropo_saastamoinen(1.0 * DEG2RAD, 100.0));
  EXPECT_EQ(tropo_saastamoinen(el, 20000.0), tropo_saastamoinen(el, 11000.0));
  EXPECT_EQ(tropo_saastamoinen(el, -50.0), tropo_saastamoinen(el, 0.0));
}

TEST(Atmosphere, SaastamoinenValues) {
  // Sea level, zenith: P 1013.25 hPa, T 288.15 K, e = 4.2756 exp((17.15 T - 4684)/(T - 38.45)).
  const double T = 288.15;
  const double e = 4.2756 * std::exp((17.15 * T - 4684.0) / (T - 38.45));
  const double zenith = 0.002277 * (1013.25 + (1255.0 / T + 0.05) * e);
  EXPECT_NEAR(tropo_saastamoinen(core::PI / 2.0, 0.0), zenith, 1e-12);
  EXPECT_NEAR(zenith, 2.43, 0.01);
  // Longer path at low elevation, less air higher up.
  EXPECT_NEAR(tropo_saastamoinen(30.0 * DEG2RAD, 0.0) / zenith, 2.0, 0.01);
  EXPECT_LT(tropo_saastamoinen(core::PI / 2.0, 2000.0), 0.8 * zenith);
}

TEST(Atmosphere, SaastamoinenBendingTermFallsWithHeight) {
  // Saastamoinen's table at its points, linear between them, clamped outside 0-5 km.
  const std::pair<double, double> cases[] = {{0.0, 1.156},     {500.0, 1.079},  {250.0, 1.1175},
                                             {3500.0, 0.7055}, {5000.0, 0.563}, {9000.0, 0.563},
                                             {-40.0, 1.156}};
  for (auto [h, b] : cases) EXPECT_NEAR(saastamoinen_b(h), b, 1e-12) << h;
  // Stations at 124 m and 635 m, 10 degrees elevation, computed by hand from the formula: of the
  // 0.867 m between them the bending term is 0.033 m (a constant B would drop that part).
  const double el = 10.0 * DEG2RAD;
  EXPECT_NEAR(tropo_saastamoinen(el, 124.0), 13.2728, 5e-4);
  EXPECT_NEAR(tropo_saastamoinen(el, 635.0), 12.4058, 5e-4);
}

TEST(Atmosphere, KlobucharNeedsFourTerms) {
  const std::vector<double> a = {1e-8, 0, 0, 0}, b = {90000, 0, 0, 0}, three = {1e-8, 0, 0};
  const core::GPSTime t(2320, 0.0);
  EXPECT_EQ(iono_klobuchar({}, {}, t, 0.6, 2.4, 0.5, 1.0), 0.0);
  EXPECT_EQ(iono_klobuchar(three, b, t, 0.6, 2.4, 0.5, 1.0), 0.0);
  EXPECT_EQ(iono_klobuchar(a, three, t, 0.6, 2.4, 0.5, 1.0), 0.0);
}

TEST(Atmosphere, KlobucharDayAndNight) {
  const std::vector<double> alpha = {1.1176e-8, 7.4506e-9, -5.9605e-8, -5.9605e-8};
  const std::vector<double> beta = {90112.0, 0.0, -196608.0, -65536.0};
  const double lat = 35.13 * DEG2RAD, lon = 136.98 * DEG2RAD;
  const double el = core::PI / 2.0, az = 0.0;
  const double E = 0.5;
  const double F = 1.0 + 16.0 * std::pow(0.53 - E, 3.0);
  const double night = F * 5e-9 * core::CLIGHT;
  // Local time = 43200 lon/pi + tow: 14:00 local is the daily maximum (x = 0).
  const double lon_sc = lon / core::PI;
  const double tow_peak = std::fmod(50400.0 - 43200.0 * lon_sc + 86400.0, 86400.0);
  const core::GPSTime peak(2320, tow_peak + 86400.0);
  const double day = iono_klobuchar(alpha, beta, peak, lat, lon, el, az);
  EXPECT_GT(day, night + 1.0);
  EXPECT_LT(day, 30.0);
  // Far from the peak (|x| >= 1.57): the night-time constant.
  const core::GPSTime midnight(2320, std::fmod(tow_peak + 43200.0, 86400.0));
  EXPECT_NEAR(iono_klobuchar(alpha, beta, midnight, lat, lon, el, az), night, 1e-12);
  // Negative amplitude is raised to 0: the night constant even at the peak.
  const std::vector<double> neg = {-1e-7, 0.0, 0.0, 0.0};
  EXPECT_NEAR(iono_klobuchar(neg, beta, peak, lat, lon, el, az), night, 1e-12);
  // Lower elevations see a longer slant path.
  EXPECT_GT(iono_klobuchar(alpha, beta, peak, lat, lon, 15.0 * DEG2RAD, az), 2.0 * day);
}

}  // namespace
}  // namespace corvane::ppk
