// A synthetic L3 recording for the LiDAR tests: a stadium-shaped flight at 8 m/s, its 200 Hz RPOS
// records with a chosen drift, and the PPK antenna track (IMU position plus a body-fixed lever).
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "core/frames.h"
#include "lidar/rpos.h"

namespace corvane::lidar::test {

using core::Vec3;

struct Flight {
  double lat_ref = 39.9 * core::DEG2RAD, lon_ref = 32.8 * core::DEG2RAD;
  int week = 2300;
  double t0 = 345600.0;       // seconds of week of the first record
  double duration = 150.0;    // s
  double speed = 8.0;         // m/s
  bool out_and_back = false;  // a straight line east and back west instead of the stadium
  std::function<Vec3(double)> drift = [](double) { return Vec3::Zero(); };  // PPK - RPOS (ENU)
  double lever_fwd = 0.0, lever_right = 0.0;
  int ppk_every = 40;  // one PPK epoch per this many records (5 Hz)

  // Filled by build().
  std::vector<RposRecord> records;
  std::vector<Vec3> truth_ecef;  // IMU truth per record
  std::vector<double> sol_t;
  std::vector<Vec3> sol_ecef;
  double origin_h = 0.0;  // ellipsoidal height of the first record's true position

  Vec3 origin() const { return core::geodetic_to_ecef(lat_ref, lon_ref, 0.0); }
  Vec3 to_ecef(const Vec3& enu) const {
    return origin() + core::enu_to_ecef(enu, lat_ref, lon_ref);
  }

  // Position (east, north, up) and horizontal forward direction at arc length s.
  void pose(double s, Vec3& p, Vec3& fwd) const {
    const double up = 120.0;
    if (out_and_back) {
      const double leg = speed * duration / 2.0;
      if (s < leg) {
        p = {s, 0, up};
        fwd = {1, 0, 0};
      } else {
        p = {2 * leg - s, 0, up};
        fwd = {-1, 0, 0};
      }
      return;
    }
    const double L = 240.0, R = 15.0, pi = core::PI, per = 2 * L + 2 * pi * R;
    s = std::fmod(s, per);
    if (s < L) {
      p = {s, 0, up};
      fwd = {1, 0, 0};
    } else if (s < L + pi * R) {
      const double a = (s - L) / R;
      p = {L + R * std::sin(a), R - R * std::cos(a), up};
      fwd = {std::cos(a), std::sin(a), 0};
    } else if (s < 2 * L + pi * R) {
      const double u = s - L - pi * R;
      p = {L - u, 2 * R, up};
      fwd = {-1, 0, 0};
    } else {
      const double a = (s - 2 * L - pi * R) / R;
      p = {-R * std::sin(a), R + R * std::cos(a), up};
      fwd = {-std::cos(a), -std::sin(a), 0};
    }
  }

  void build() {
    const int n = static_cast<int>(duration * 200.0);
    records.clear();
    truth_ecef.clear();
    sol_t.clear();
    sol_ecef.clear();
    double first_h = 0.0;
    for (int k = 0; k < n; ++k) {
      const double dt = k / 200.0;
      Vec3 p, fwd;
      pose(speed * dt, p, fwd);
      const Vec3 truth = to_ecef(p);
      const Vec3 rpos_abs = to_ecef(p - drift(dt));
      const core::Geodetic g = core::ecef_to_geodetic(rpos_abs);
      if (k == 0) {
        first_h = g.height;
        origin_h = core::ecef_to_geodetic(truth).height;
      }
      RposRecord r;
      for (int b = 0; b < 6; ++b) r.hdr[b] = static_cast<std::uint8_t>(0xA0 + b + k);
      r.week = static_cast<std::uint16_t>(week);
      r.sow = t0 + dt;
      r.lat = g.lat_deg();
      r.lon = g.lon_deg();
      r.h = g.height - first_h;
      r.n = p.y();
      r.e = p.x();
      r.d = -r.h;
      r.qw = std::cos(0.1 * k);
      r.qz = std::sin(0.1 * k);
      for (std::size_t b = 0; b < r.rest.size(); ++b)
        r.rest[b] = static_cast<std::uint8_t>((b * 7 + k) & 0xff);
      records.push_back(r);
      truth_ecef.push_back(truth);
      if (k % ppk_every == 0) {
        const Vec3 right{fwd.y(), -fwd.x(), 0.0};
        sol_t.push_back(week * 604800.0 + t0 + dt);
        sol_ecef.push_back(to_ecef(p + fwd * lever_fwd + right * lever_right));
      }
    }
  }
};

}  // namespace corvane::lidar::test
