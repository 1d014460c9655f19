// A small simulated GPS constellation and noiseless dual-band observations of static or moving
// receivers, for engine and pass tests with a known truth.
#pragma once

#include <cmath>
#include <vector>

#include "core/constants.h"
#include "core/frames.h"
#include "ppk/atmosphere.h"
#include "ppk/ephemeris.h"
#include "rinex/antex.h"
#include "rinex/nav.h"
#include "rinex/observation.h"

namespace corvane::ppk::sim {

inline const core::GPSTime T0(2320, 30000.0);
inline const core::Vec3 BASE =
    core::geodetic_to_ecef(39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD, 900.0);

inline core::Vec3 offset_enu(double e, double n, double u) {
  return BASE + core::enu_to_ecef(core::Vec3(e, n, u), 39.9 * core::DEG2RAD, 32.8 * core::DEG2RAD);
}

// 24 GPS satellites in six planes; ephemerides referenced at T0.
inline rinex::NavData constellation() {
  rinex::NavData nav;
  int prn = 1;
  for (int plane = 0; plane < 6; ++plane)
    for (int slot = 0; slot < 4; ++slot, ++prn) {
      rinex::KeplerEphemeris e;
      e.sat = rinex::SatId(std::string(prn < 10 ? "G0" : "G") + std::to_string(prn));
      e.toc = T0;
      e.toe = T0.tow();
      e.toe_gps = T0;
      e.week = T0.week();
      e.sqrt_a = 5153.7;
      e.e = 0.004 + 0.001 * slot;
      e.i0 = 55.0 * core::DEG2RAD;
      e.omega0 = plane * 60.0 * core::DEG2RAD;
      e.omega = 0.3 * plane;
      e.m0 = (slot * 90.0 + plane * 15.0) * core::DEG2RAD;
      e.af0 = 1e-5 * (prn % 7);
      e.af1 = 1e-12;
      nav.kepler[e.sat].push_back(e);
    }
  return nav;
}

struct Receiver {
  core::Vec3 pos;        // antenna reference point
  double clock_m = 0.0;  // receiver clock, m
  int amb_seed = 0;      // ambiguities differ per receiver
  // Antenna calibration (null: the signals meet at `pos`). With one, each band's signal meets at
  // its mean phase centre, `pos` plus the north/east/up offset turned into ECEF, and the band's
  // NOAZI variation lengthens the range, as ANTEX defines them.
  const rinex::AntennaCal* antenna = nullptr;
};

// Observations at time t of every satellite above 10 degrees: C1C, L1C, C2W, L2W.
inline rinex::EpochObs observe(const rinex::NavData& nav, const Receiver& rx,
                               const core::GPSTime& t) {
  rinex::EpochObs ep;
  ep.time = t;
  const auto geo = core::ecef_to_geodetic(rx.pos);
  for (const auto& [sat, list] : nav.kepler) {
    // The epoch is tagged in receiver time; the signal arrived at t - clock.
    const core::GPSTime t_true = t.add_seconds(-rx.clock_m / core::CLIGHT);
    double pr = 2.2e7;
    std::optional<SatState> st;
    for (int it = 0; it < 3; ++it) {
      st = transmit_state(nav, sat, t_true, pr, &rx.pos);
      if (!st) break;
      pr = (st->pos - rx.pos).norm() - core::CLIGHT * st->clock;
    }
    if (!st) continue;
    const auto [el, az] = core::elevation_azimuth(rx.pos, st->pos);
    if (el < 10.0 * core::DEG2RAD) continue;
    const double common =
        rx.clock_m - core::CLIGHT * st->clock + tropo_saastamoinen(el, geo.height);
    const auto range = [&](const char* code) {
      if (!rx.antenna) return (st->pos - rx.pos).norm() + common;
      const core::Vec3 neu = rx.antenna->pco.at(code);
      const core::Vec3 pc =
          rx.pos + core::enu_to_ecef(core::Vec3(neu.y(), neu.x(), neu.z()), geo.lat, geo.lon);
      return (st->pos - pc).norm() + common + rx.antenna->pcv(code, el * core::RAD2DEG);
    };
    ep.begin_sat(sat);
    const double n1 = 1000.0 * sat.prn() + 17 * rx.amb_seed;
    const double n2 = -500.0 * sat.prn() + 5 * rx.amb_seed;
    const double l1 = core::wavelength('G', 1), l2 = core::wavelength('G', 2);
    const double r1 = range("G01"), r2 = range("G02");
    ep.add("C1C", {r1, 0, 7});
    ep.add("L1C", {r1 / l1 + n1, 0, 7});
    ep.add("C2W", {r2, 0, 6});
    ep.add("L2W", {r2 / l2 + n2, 0, 6});
  }
  return ep;
}

}  // namespace corvane::ppk::sim
