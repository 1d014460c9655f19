/*
 * Places each camera trigger on the solved track by linear interpolation between the epochs around
 * it, then moves the result from antenna to camera. Usable epochs are first gathered into parallel
 * arrays of pointers and times, which a binary search needs in ascending order. The pair chosen
 * for a trigger decides its status, uncertainty and quality figures. rmse_estimate then condenses
 * the finished events into two accuracy figures.
 */
#include "ppk/events.h"

#include <algorithm>
#include <cmath>

namespace corvane::ppk {

namespace {
constexpr double kSameInstant = 1e-3;  // s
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
  // Past this point at least one of left and right is valid for every trigger.
  if (track.empty()) return out;
  out.reserve(triggers.size());

  for (const auto& trig : triggers) {
    const double t = trig.time.total_seconds();
    // Trigger and epoch times come from different clocks and text formats: within a millisecond
    // they are the same instant, whatever the last bits of the doubles say.
    const auto i = static_cast<std::size_t>(
        std::lower_bound(times.begin(), times.end(), t - kSameInstant) - times.begin());
    std::ptrdiff_t left = i > 0 ? static_cast<std::ptrdiff_t>(i) - 1 : -1;
    std::ptrdiff_t right = i < track.size() ? static_cast<std::ptrdiff_t>(i) : -1;
    // A trigger before the first epoch, or within a millisecond of one, uses that epoch for both
    // sides; one after the last epoch does the same below. Nothing is extrapolated.
    if (left < 0 ||
        (right >= 0 && std::abs(times[static_cast<std::size_t>(right)] - t) <= kSameInstant))
      left = right;
    if (right < 0) right = left;
    const SolutionEpoch& l = *track[static_cast<std::size_t>(left)];
    const SolutionEpoch& r = *track[static_cast<std::size_t>(right)];
    // Differences of GPSTime values keep the week in, so a boundary crossing costs nothing.
    const double gap = r.time - l.time;
    const double d = trig.time - l.time;

    SolutionStatus status;
    double f = 0.0;
    // Beyond max_gap the event is still written, with status none and, as f stays 0, the position
    // of the left epoch.
    if (gap > max_gap || d < -max_gap || (left == right && std::abs(d) > max_gap)) {
      status = NONE;
    } else {
      status = status_rank(l.status) >= status_rank(r.status) ? l.status : r.status;
      // Epochs at 10.0 and 10.2 s with a trigger at 10.05 s give f = 0.05 / 0.2 = 0.25. A shared
      // epoch has gap 0 and skips the division.
      f = gap > 1e-9 ? d / gap : 0.0;
    }
    const double af = std::abs(f);
    core::Vec3 pos = l.position + (r.position - l.position) * f;
    const core::Vec3 sd = (1.0 - af) * l.std_enu + af * r.std_enu;

    if (apply_lever_arm && !trig.offset_nev_m.isZero(0.0)) {
      const auto g = core::ecef_to_geodetic(pos);
      // The offset is stored north, east, vertical; the swap and the sign change give east, north,
      // up.
      const core::Vec3 enu(trig.offset_nev_m.y(), trig.offset_nev_m.x(), -trig.offset_nev_m.z());
      pos += core::enu_to_ecef(enu, g.lat, g.lon);
    }
    // Converted again because the lever arm may have moved pos.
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
    e.nsats = std::min(l.nsats, r.nsats);
    e.nfixed = std::min(l.nfixed, r.nfixed);
    e.ratio = std::min(l.ratio, r.ratio);
    e.sigma_e = sd.x();
    e.sigma_n = sd.y();
    e.sigma_h = std::hypot(sd.x(), sd.y());
    e.sigma_v = sd.z();
    // Zero when one epoch served both sides, however far the trigger lies from it.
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
