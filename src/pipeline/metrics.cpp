/*
 * Derives a flight's summary figures, photo footprints and the job's time window from solved
 * positions. _flight_metrics filters and sorts the events, stores the mean height in the result,
 * and only then calls _overlap_estimate, which reads that height. _build_footprints and
 * _job_window work on the whole list of flights, and _job_date formats the start of that window.
 */
#include "pipeline/metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/frames.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

// The sort is stable, so triggers with equal times keep their given order.
std::vector<ppk::EventSolution> positioned_in_time_order(std::span<const ppk::EventSolution> ev) {
  std::vector<ppk::EventSolution> out;
  for (const auto& e : ev)
    if (e.status != ppk::NONE) out.push_back(e);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.gps_seconds() < b.gps_seconds(); });
  return out;
}

// Needs at least one value. An odd count gives the middle one (2, 4, 10 gives 4), an even count
// the mean of the middle two (2, 4, 10, 20 gives 7).
double step_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

void _flight_metrics(FlightResult& fr) {
  const auto pos = positioned_in_time_order(fr.events);
  if (pos.empty()) return;
  // Relies on the time order; a single trigger gives 0 minutes.
  fr.airborne_min = (pos.back().gps_seconds() - pos.front().gps_seconds()) / 60.0;
  const auto base = core::ecef_to_geodetic(fr.base_ecef);
  double dist = 0.0, height = 0.0;
  for (const auto& e : pos) {
    const auto xyz =
        core::geodetic_to_ecef(e.lat * core::DEG2RAD, e.lon * core::DEG2RAD, e.height_ell);
    dist += (xyz - fr.base_ecef).norm();
    height += e.height_ell;
  }
  const auto n = static_cast<double>(pos.size());
  fr.baseline_m = dist / n;
  // The height is measured from the base antenna, not from the terrain under the aircraft.
  fr.mean_agl = height / n - base.height;
  _overlap_estimate(fr, pos);
}

void _overlap_estimate(FlightResult& fr, std::span<const ppk::EventSolution> positioned) {
  fr.fwd_overlap.reset();
  fr.side_overlap.reset();
  // Written as a negated comparison so that a NaN height also ends here.
  if (!(fr.mean_agl > 1.0) || positioned.size() < 3) return;
  const auto& first = positioned.front();
  const double lat0 = first.lat * core::DEG2RAD, lon0 = first.lon * core::DEG2RAD;
  const core::Vec3 origin = core::geodetic_to_ecef(lat0, lon0, 0.0);
  std::vector<std::pair<double, double>> en;
  for (const auto& e : positioned) {
    // Height 0 for both points keeps climbs and descents out of the step lengths.
    const auto d = core::geodetic_to_ecef(e.lat * core::DEG2RAD, e.lon * core::DEG2RAD, 0.0);
    const core::Vec3 enu = core::ecef_to_enu(d - origin, lat0, lon0);
    en.emplace_back(enu.x(), enu.y());
  }
  std::vector<double> steps;
  for (std::size_t i = 1; i < en.size(); ++i) {
    const double s = std::hypot(en[i].first - en[i - 1].first, en[i].second - en[i - 1].second);
    // Steps of 0.1 m or less are dropped, so repeated triggers on one spot do not pull the median
    // towards zero.
    if (s > 0.1) steps.push_back(s);
  }
  if (steps.empty()) return;
  const double along = step_median(steps);
  // At 100 m height the width is about 150.7 m, so a median step of 30 m gives a forward overlap
  // of about 0.80. A 100 m step then exceeds the 90.001 m limit and counts as a strip change, with
  // a side overlap of about 0.34.
  const double width = 2.0 * fr.mean_agl * std::tan(kHalfFovDeg * core::DEG2RAD);
  fr.fwd_overlap = std::clamp(1.0 - along / width, 0.0, 0.99);
  // A strip change is a step longer than three along-track steps; the millimetre keeps the
  // round trip through degrees from turning "exactly three" into "just over".
  std::vector<double> strips;
  for (double s : steps)
    if (s > 3.0 * along + 1e-3) strips.push_back(s);
  if (!strips.empty()) fr.side_overlap = std::clamp(1.0 - step_median(strips) / width, 0.0, 0.99);
}

std::optional<Footprints> _build_footprints(std::span<const FlightResult> flights,
                                            std::span<const FlightSpec> specs) {
  // Sized up front, so a skipped flight leaves an empty list at its own index.
  Footprints out(flights.size());
  bool any = false;
  for (std::size_t i = 0; i < flights.size() && i < specs.size(); ++i) {
    const auto& fr = flights[i];
    // A refused flight delivers no positions, so it covers no ground either.
    if (fr.events.empty() || flight_refused(fr)) continue;
    std::vector<fs::path> photos;
    for (const auto& p : specs[i].photos) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) photos.push_back(p);
    }
    if (photos.empty()) return std::nullopt;
    const auto camera = photos::resolve_camera_params(photos.front());
    if (!camera) return std::nullopt;
    std::vector<ppk::EventSolution> solved;
    for (const auto& e : fr.events)
      if (e.status != ppk::NONE) solved.push_back(e);
    // The base's ellipsoidal height stands in for the ground level under the whole flight.
    auto circles =
        photos::footprint_circles(solved, core::ecef_to_geodetic(fr.base_ecef).height, *camera);
    if (circles.empty()) return std::nullopt;
    out[i] = std::move(circles);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::pair<core::GPSTime, core::GPSTime>> _job_window(
    std::span<const FlightResult> flights) {
  std::optional<std::pair<core::GPSTime, core::GPSTime>> w;
  for (const auto& fr : flights)
    for (const auto& s : fr.solutions) {
      // A NaN time taken first would stay at both ends, because later comparisons with it are
      // false.
      if (!std::isfinite(s.time.tow())) continue;
      if (!w)
        w = std::make_pair(s.time, s.time);
      else {
        if (s.time.total_seconds() < w->first.total_seconds()) w->first = s.time;
        if (s.time.total_seconds() > w->second.total_seconds()) w->second = s.time;
      }
    }
  return w;
}

std::string _job_date(std::span<const FlightResult> flights) {
  const auto w = _job_window(flights);
  if (!w) return "";
  const auto c = core::calendar_fields(w->first.to_utc_datetime());
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace corvane::pipeline
