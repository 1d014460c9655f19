#include "ppk/events.h"

#include <algorithm>
#include <cmath>

namespace corvane::ppk {

namespace {
constexpr double kSameInstant = 1e-3;  // s
// Smallest acceleration (m/s^2) allowed for when a position is carried beyond the track's end:
// a survey drone holds its speed along a line, but never exactly.
constexpr double kMinExtrapolationAccel = 0.5;

// The rover's epoch interval: the median spacing of consecutive solution epochs of any status
// (an epoch left unsolved is still an epoch the receiver logged); 0 with fewer than two.
double epoch_interval(std::span<const SolutionEpoch> solutions) {
  std::vector<double> steps;
  steps.reserve(solutions.size());
  for (std::size_t k = 1; k < solutions.size(); ++k) {
    const double dt = solutions[k].time - solutions[k - 1].time;
    if (dt > kSameInstant) steps.push_back(dt);
  }
  if (steps.empty()) return 0.0;
  auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), mid, steps.end());
  return *mid;
}

// Acceleration allowed for (m/s^2) where the track's motion between epochs is assumed straight:
// twice the speed change seen between the segments a-b and c-d (each at most `max_gap` long),
// never below kMinExtrapolationAccel.
double accel_allowance(const std::vector<const SolutionEpoch*>& track,
                       const std::vector<double>& times, std::size_t a, std::size_t b,
                       std::size_t c, std::size_t d, double max_gap) {
  const double g1 = times[b] - times[a], g2 = times[d] - times[c];
  double accel = 0.0;
  if (g1 > 1e-9 && g2 > 1e-9 && g1 <= max_gap && g2 <= max_gap) {
    const core::Vec3 v1 = (track[b]->position - track[a]->position) / g1;
    const core::Vec3 v2 = (track[d]->position - track[c]->position) / g2;
    const double apart = 0.5 * (times[c] + times[d]) - 0.5 * (times[a] + times[b]);
    if (apart > 1e-9) accel = (v2 - v1).norm() / apart;
  }
  return std::max(kMinExtrapolationAccel, 2.0 * accel);
}

SolutionStatus worse(SolutionStatus a, SolutionStatus b) {
  return status_rank(a) >= status_rank(b) ? a : b;
}

}  // namespace

std::vector<EventSolution> solve_events(std::span<const SolutionEpoch> solutions,
                                        std::span<const mark::TriggerEvent> triggers,
                                        const core::GeoidModel* geoid, double max_gap,
                                        bool apply_lever_arm) {
  std::vector<const SolutionEpoch*> track;
  std::vector<double> times;  // continuous GPS seconds
  track.reserve(solutions.size());
  times.reserve(solutions.size());
  for (const auto& s : solutions) {
    if (status_rank(s.status) <= 2) {
      track.push_back(&s);
      times.push_back(s.time.total_seconds());
    }
  }
  std::vector<EventSolution> out;
  if (track.empty()) return out;
  out.reserve(triggers.size());
  const std::size_t n = track.size();
  // Beyond the ends a trigger is still on the track within half an epoch interval: the receiver
  // would have logged the next epoch after that.
  const double interval = epoch_interval(solutions);
  const double reach = std::max(kSameInstant, 0.5 * interval);

  for (const auto& trig : triggers) {
    const double t = trig.time.total_seconds();
    // Trigger and epoch times come from different clocks and text formats: within a millisecond
    // they are the same instant, whatever the last bits of the doubles say.
    const auto i = static_cast<std::size_t>(
        std::lower_bound(times.begin(), times.end(), t - kSameInstant) - times.begin());
    // The segment (l, r) the position comes from; l == r for a trigger on an epoch.
    std::size_t l = 0, r = 0;
    bool inside = true, extrapolated = false;
    if (i < n && std::abs(times[i] - t) <= kSameInstant) {
      l = r = i;
    } else if (i == 0 || i == n) {
      // Before the first or after the last epoch: carried along the end segment when it is
      // close enough and the segment itself is one the track may bridge.
      const std::size_t end = i == 0 ? 0 : n - 1;
      l = r = end;
      inside = std::abs(t - times[end]) <= reach && n >= 2;
      if (inside) {
        l = i == 0 ? 0 : n - 2;
        r = l + 1;
        inside = times[r] - times[l] <= max_gap;
        extrapolated = inside;
      }
      if (!inside) l = r = end;
    } else {
      l = i - 1;
      r = i;
      inside = times[r] - times[l] <= max_gap;
    }
    const SolutionEpoch& le = *track[l];
    const SolutionEpoch& re = *track[r];
    // Differences of GPSTime values keep the week in, so a boundary crossing costs nothing.
    const double gap = re.time - le.time;
    const double d = trig.time - le.time;

    SolutionStatus status = NONE;
    double f = 0.0;
    core::Vec3 sd;
    if (inside) {
      status = worse(le.status, re.status);
      f = gap > 1e-9 ? d / gap : 0.0;
      const double af = std::clamp(f, 0.0, 1.0);
      sd = (1.0 - af) * le.std_enu + af * re.std_enu;
      if (extrapolated) {
        // A position carried past the last epoch is a prediction, not a carrier-phase fix: at
        // best float, with the error a change of speed over that time would cause.
        if (status == FIXED) status = FLOAT;
        const std::size_t end = i == 0 ? 0 : n - 1;
        const double beyond = std::abs(t - times[end]);
        // The speed change seen over the two segments at the end, when there are two.
        const std::size_t a0 = i == 0 || n < 3 ? 0 : n - 3;
        const double accel =
            n >= 3 ? accel_allowance(track, times, a0, a0 + 1, a0 + 1, a0 + 2, max_gap)
                   : kMinExtrapolationAccel;
        sd += core::Vec3::Constant(0.5 * accel * beyond * (beyond + gap));
      } else if (l != r && interval > 0.0 && gap > 1.5 * interval) {
        // Across epochs the receiver did not log (or the engine could not solve), the straight
        // line between the two is an assumption: at best float, with the error a change of speed
        // over the gap would cause (largest in its middle).
        if (status == FIXED) status = FLOAT;
        const double accel = l >= 1 && r + 1 < n
                                 ? accel_allowance(track, times, l - 1, l, r, r + 1, max_gap)
                                 : kMinExtrapolationAccel;
        sd += core::Vec3::Constant(0.5 * accel * d * (gap - d));
      }
    } else {
      sd = le.std_enu;
    }
    core::Vec3 pos = le.position + (re.position - le.position) * f;

    if (apply_lever_arm && !trig.offset_nev_m.isZero(0.0)) {
      const auto g = core::ecef_to_geodetic(pos);
      const core::Vec3 enu(trig.offset_nev_m.y(), trig.offset_nev_m.x(), -trig.offset_nev_m.z());
      pos += core::enu_to_ecef(enu, g.lat, g.lon);
    }
    const auto g = core::ecef_to_geodetic(pos);

    EventSolution e;
    e.seq = trig.seq;
    e.time_tow = trig.time.tow();
    e.week = trig.time.week();
    e.lat = g.lat_deg();
    e.lon = g.lon_deg();
    e.height_ell = g.height;
    if (geoid) e.height_ortho = geoid->orthometric(e.lat, e.lon, g.height);
    e.status = status;
    e.outside_track = !inside;
    e.nsats = std::min(le.nsats, re.nsats);
    e.nfixed = std::min(le.nfixed, re.nfixed);
    e.ratio = std::min(le.ratio, re.ratio);
    e.sigma_e = sd.x();
    e.sigma_n = sd.y();
    e.sigma_h = std::hypot(sd.x(), sd.y());
    e.sigma_v = sd.z();
    e.interpolation_gap = gap;
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<double, double> rmse_estimate(std::span<const EventSolution> events) {
  double sh = 0.0, sv = 0.0;
  std::size_t n = 0;
  for (const auto& e : events) {
    if (status_rank(e.status) >= 3) continue;
    sh += e.sigma_h * e.sigma_h;
    sv += e.sigma_v * e.sigma_v;
    ++n;
  }
  // Avoids 0 / 0. Otherwise squares are averaged: sigmas of 0.01 and 0.03 m give about 0.022 m.
  if (n == 0) return {0.0, 0.0};
  return {std::sqrt(sh / static_cast<double>(n)), std::sqrt(sv / static_cast<double>(n))};
}

}  // namespace corvane::ppk
