// Correction of an RPOS trajectory with the PPK antenna track.
//
// Model: PPK antenna(t) = RPOS(t) + drift(t) + R_heading(t) * lever, with the drift a piecewise-
// linear curve on knots every `knot_s` seconds (east, north, up; smoothed by second differences)
// and the lever a constant horizontal (forward, right) offset in the flight-direction frame,
// fitted jointly and then left out of the applied correction. Local frame: east/north/up at the
// median latitude/longitude of the valid records, WGS-84; times are continuous GPS seconds
// (week * 604800 + seconds of week); positions ECEF metres.
//
// Too few usable solutions (< 20 inside the RPOS span) or an RPOS without valid records throws
// corvane::Error with the reason; everything else is numeric. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/frames.h"
#include "lidar/rpos.h"

namespace corvane::lidar {

// The catalogue key of a correction refused for too few PPK epochs inside the RPOS span.
inline constexpr const char* TOO_FEW_PPK_EPOCHS = "lidar.err_few_epochs";

struct TrajectoryStats {
  std::optional<std::array<double, 3>> resid_rms_m;  // (e, n, u) over moving epochs
  std::array<double, 2> lever_fwd_right_m{};
  std::array<double, 3> shift_median_m{};  // median of PPK - RPOS (e, n, u)
  std::array<double, 3> shift_range_m{};   // 95th minus 5th percentile of PPK - RPOS
  int epochs = 0;                          // solutions used in the fit
  double origin_h_ell = 0.0;               // ellipsoidal height of the corrected origin, m
};

struct TrajectoryCorrection {
  std::vector<RposRecord> records;
  TrajectoryStats stats;
};

// sol_t, sol_ecef and sol_ok have one entry per solution; sol_w is empty (all weights 1) or one
// weight per solution. A given `lever` (forward, right; metres) is held fixed.
TrajectoryCorrection correct_trajectory(
    const std::vector<RposRecord>& records, const std::vector<double>& sol_t,
    const std::vector<core::Vec3>& sol_ecef, const std::vector<bool>& sol_ok, double knot_s = 1.0,
    double smooth = 0.1, std::optional<std::array<double, 2>> lever = std::nullopt,
    double lever_knot_s = 10.0, const std::vector<double>& sol_w = {});

// Hat (linear B-spline) basis of `t` on increasing knots: the cell index i and the weight f of
// knot i + 1 (knot i gets 1 - f). Needs at least two knots.
struct HatWeight {
  std::size_t i = 0;
  double f = 0.0;
};
HatWeight _hat(const std::vector<double>& knots, double t);

}  // namespace corvane::lidar
